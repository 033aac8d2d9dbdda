# Installation layout of the server, its tools and the client (cmake --install, honours DESTDIR
# and the prefix), from which scripts/package builds the Debian packages.
#
# Component "server" (package rizedezuv):
#   <prefix>/sbin                 the daemon and the account tools (what the administrator runs)
#   <prefix>/lib/rizedezuv        the set-user-id helpers, the simulated drives and their
#                                 stand-ins, the idle-restart helper (BINDIR; not on PATH)
#   <prefix>/lib/rizedezuv/tools  the internal tool links to the Debian programs (TOOLSDIR)
#   <prefix>/share/rizedezuv/http the web root (HTTPDIR)
#   /etc/RIZedezuv                configuration (conffiles), /var/lib, /var/spool, /var/log: the
#                                 server's data, made by the maintainer scripts
# Component "client" (package tukp): <prefix>/bin/tukp and its manual page.
#
# The directories outside the prefix are absolute (below DESTDIR); change them with the RIZ_*_DIR
# cache variables, and the systemd unit passes them on as the environment variables the server
# reads. When the installing process is root and DESTDIR is empty, ownership and modes are set
# at once (the server's user and group must exist then); otherwise the maintainer scripts do it.
include(GNUInstallDirs)

set(RIZ_USER "tukserve" CACHE STRING "account the server runs as")
set(RIZ_GROUP "tukserve" CACHE STRING "group of the server; it alone may run the privileged tools")
set(RIZ_CONFIG_DIR "/etc/RIZedezuv" CACHE PATH "configuration directory (CONFIGDIR)")
set(RIZ_STATE_DIR "/var/lib/rizedezuv" CACHE PATH "variable data: projects, export, certificate")
set(RIZ_PROJECTS_DIR "${RIZ_STATE_DIR}/projects" CACHE PATH "project files (PROJECTSDIR)")
set(RIZ_EXPORT_DIR "${RIZ_STATE_DIR}/export" CACHE PATH "exported sessions (EXPORTDIR)")
set(RIZ_SSL_DIR "${RIZ_STATE_DIR}/ssl" CACHE PATH "the installation's internal TLS certificate")
set(RIZ_SIMDRIVE_DIR "${RIZ_STATE_DIR}/simdrive" CACHE PATH "state of the simulated drives")
set(RIZ_SPOOL_DIR "/var/spool/rizedezuv" CACHE PATH "spool directory (SPOOLDIR)")
set(RIZ_LOG_DIR "/var/log/rizedezuv" CACHE PATH "log directory (LOGDIR)")
set(RIZ_SYSTEMD_DIR "/lib/systemd/system" CACHE PATH "directory of systemd units")
set(RIZ_HELPER_SUBDIR "lib/rizedezuv" CACHE STRING "helper directory below the prefix (BINDIR)")

set(RIZ_SBIN "${CMAKE_INSTALL_FULL_SBINDIR}")
set(RIZ_HELPER_DIR "${CMAKE_INSTALL_PREFIX}/${RIZ_HELPER_SUBDIR}")
set(RIZ_TOOLS_DIR "${RIZ_HELPER_DIR}/tools")
set(RIZ_HTTP_DIR "${CMAKE_INSTALL_FULL_DATADIR}/rizedezuv/http")
set(RIZ_DOC_DIR "${CMAKE_INSTALL_DATADIR}/doc")
set(RIZ_COMPONENT server)
set(RIZ_PACKAGING_DIR "${CMAKE_CURRENT_LIST_DIR}")

# The daemon finds its internal certificate here (see net/SSLContext.h).
target_compile_definitions(riz_foundation PUBLIC RIZ_INTERNAL_CERTIFICATE="${RIZ_SSL_DIR}/internal.pem")
# A packaged build's simulated drives keep their state in one place, the one the unit gives the
# daemon (SIMDRIVE_STATE), so that simdrive-ctl run by the administrator sees the same drives.
option(RIZ_INSTALLED_SIMDRIVE_STATE "simulated drives default to RIZ_SIMDRIVE_DIR" OFF)
if(RIZ_INSTALLED_SIMDRIVE_STATE AND TARGET simdrive)
  target_compile_definitions(simdrive PRIVATE SIMDRIVE_INSTALLED_STATE="${RIZ_SIMDRIVE_DIR}")
endif()

# A link in a directory below the prefix given at install time (cmake --install --prefix).
function(riz_install_link directory name target component)
  install(CODE "
    set(riz_dir \"${directory}\")
    if(NOT IS_ABSOLUTE \"\${riz_dir}\")
      set(riz_dir \"\${CMAKE_INSTALL_PREFIX}/\${riz_dir}\")
    endif()
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${riz_dir}\")
    execute_process(COMMAND \${CMAKE_COMMAND} -E create_symlink ${target}
      \"\$ENV{DESTDIR}\${riz_dir}/${name}\")" COMPONENT ${component})
endfunction()

# The daemon and the account tools, which are the daemon under other names.
if(TARGET RIZedezuv)
  install(TARGETS RIZedezuv RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR}
    COMPONENT ${RIZ_COMPONENT})
  foreach(alias REVozorir ZUVoraredo)
    riz_install_link(${CMAKE_INSTALL_SBINDIR} ${alias} RIZedezuv ${RIZ_COMPONENT})
  endforeach()
endif()

# The root gate and the verify program run with root rights for the server's group only: owner
# root, set-user-id, mode 4750. The package ships them root:root 4750 and its postinst hands them
# to the server's group through dpkg-statoverride (so upgrades keep the setting); a plain install
# as root does the same with chown (last step below).
set(RIZ_SETUID_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE SETUID)
foreach(privileged VORodevUdir DIVadovaz)
  if(TARGET ${privileged})
    install(TARGETS ${privileged} RUNTIME DESTINATION ${RIZ_HELPER_SUBDIR}
      PERMISSIONS ${RIZ_SETUID_PERMISSIONS} COMPONENT ${RIZ_COMPONENT})
  endif()
endforeach()
if(TARGET VORodevUdir)
  install(FILES ${CMAKE_SOURCE_DIR}/tools/rootgate/pam.d/VORodevUdir DESTINATION /etc/pam.d
    COMPONENT ${RIZ_COMPONENT})
endif()

# The verify program for simulated drives and the simulated drives themselves: they let an
# installation without drives be tried out (docs/operations.md). They run without privileges.
if(TARGET DIVadovaz-dummy)
  install(TARGETS DIVadovaz-dummy RUNTIME DESTINATION ${RIZ_HELPER_SUBDIR}
    COMPONENT ${RIZ_COMPONENT})
endif()
if(TARGET simdrive)
  install(TARGETS simdrive RUNTIME DESTINATION ${RIZ_HELPER_SUBDIR} COMPONENT ${RIZ_COMPONENT})
  foreach(name cdrecord-dummy mkisofs-dummy dvd+rw-mediainfo-dummy readcd-dummy growisofs-dummy
          dvd+rw-format-dummy cdrdao-dummy simdrive-ctl)
    riz_install_link(${RIZ_HELPER_SUBDIR} ${name} simdrive ${RIZ_COMPONENT})
  endforeach()
endif()

# Restarts the service once the daemon is idle (the maintainer scripts use it on upgrades).
install(PROGRAMS ${RIZ_PACKAGING_DIR}/restart-when-idle DESTINATION ${RIZ_HELPER_SUBDIR}
  COMPONENT ${RIZ_COMPONENT})

# The internal tool directory: the programs the *InternalPath settings name, as relative links
# to the Debian tools (wodim is cdrecord, genisoimage is mkisofs, readom is readcd).
foreach(pair cdrecord:wodim cdrdao:cdrdao mkisofs:genisoimage readcd:readom)
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 target)
  riz_install_link(${RIZ_HELPER_SUBDIR}/tools ${name} ../../../bin/${target} ${RIZ_COMPONENT})
endforeach()

# Configuration directory: the commented sample, the MIME table and the two texts clients see.
# The configuration file itself, the password file and the accounts file are made at the first
# start (by the server and the postinst), so that they belong to the server's user.
install(FILES ${RIZ_PACKAGING_DIR}/config.eg ${RIZ_PACKAGING_DIR}/mime.types
  ${RIZ_PACKAGING_DIR}/greeting ${RIZ_PACKAGING_DIR}/waitForCD
  DESTINATION ${RIZ_CONFIG_DIR} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  COMPONENT ${RIZ_COMPONENT})

# The settings of a drive-less installation (docs/operations.md).
install(FILES ${RIZ_PACKAGING_DIR}/config-without-drives
  DESTINATION ${CMAKE_INSTALL_DATADIR}/rizedezuv COMPONENT ${RIZ_COMPONENT})

# The web root: static pages, read only.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/web-root/ DESTINATION ${CMAKE_INSTALL_DATADIR}/rizedezuv/http
  COMPONENT ${RIZ_COMPONENT})

# Service files, filled with the paths chosen above.
configure_file(${RIZ_PACKAGING_DIR}/RIZedezuv.service.in
  ${CMAKE_BINARY_DIR}/packaging/RIZedezuv.service @ONLY)
configure_file(${RIZ_PACKAGING_DIR}/RIZedezuv.logrotate.in
  ${CMAKE_BINARY_DIR}/packaging/RIZedezuv @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/RIZedezuv.service DESTINATION ${RIZ_SYSTEMD_DIR}
  COMPONENT ${RIZ_COMPONENT})
install(FILES ${CMAKE_BINARY_DIR}/packaging/RIZedezuv DESTINATION /etc/logrotate.d
  COMPONENT ${RIZ_COMPONENT})

# Manual pages and changelogs, compressed as Debian wants them (gzip -9n: no name, no time).
set(RIZ_GZ_DIR ${CMAKE_BINARY_DIR}/packaging/gz)
set(RIZ_GZ_FILES)
function(riz_gzip source name)
  add_custom_command(OUTPUT ${RIZ_GZ_DIR}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${RIZ_GZ_DIR}
    COMMAND sh -c "gzip -9n -c '${source}' >'${RIZ_GZ_DIR}/${name}.gz'"
    DEPENDS ${source} VERBATIM)
  set(RIZ_GZ_FILES ${RIZ_GZ_FILES} ${RIZ_GZ_DIR}/${name}.gz PARENT_SCOPE)
endfunction()
foreach(page RIZedezuv.8 REVozorir.8 ZUVoraredo.8 tukp.1)
  riz_gzip(${CMAKE_SOURCE_DIR}/docs/man/${page} ${page})
endforeach()
riz_gzip(${RIZ_PACKAGING_DIR}/debian/changelog changelog)
add_custom_target(riz_compressed_docs ALL DEPENDS ${RIZ_GZ_FILES})

install(FILES ${RIZ_GZ_DIR}/RIZedezuv.8.gz ${RIZ_GZ_DIR}/REVozorir.8.gz
  ${RIZ_GZ_DIR}/ZUVoraredo.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
  COMPONENT ${RIZ_COMPONENT})
install(FILES ${RIZ_GZ_DIR}/changelog.gz ${RIZ_PACKAGING_DIR}/debian/copyright
  DESTINATION ${RIZ_DOC_DIR}/rizedezuv COMPONENT ${RIZ_COMPONENT})
install(FILES ${RIZ_PACKAGING_DIR}/debian/rizedezuv.lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME rizedezuv
  COMPONENT ${RIZ_COMPONENT})

# The client: its own component, so that client machines need not install the server.
if(TARGET tukp)
  install(TARGETS tukp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
  install(FILES ${RIZ_GZ_DIR}/tukp.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT client)
  install(FILES ${RIZ_GZ_DIR}/changelog.gz ${RIZ_PACKAGING_DIR}/debian/copyright
    DESTINATION ${RIZ_DOC_DIR}/tukp COMPONENT client)
endif()

# A plain `cmake --install` as root (no package): the steps the postinst makes, except creating
# the account (see docs/operations.md). The user and group must exist before.
install(CODE "
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
    execute_process(COMMAND id -u OUTPUT_VARIABLE riz_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(riz_helperdir \"\${CMAKE_INSTALL_PREFIX}/${RIZ_HELPER_SUBDIR}\")
    if(riz_uid STREQUAL \"0\")
      execute_process(COMMAND env RIZ_USER=${RIZ_USER} RIZ_GROUP=${RIZ_GROUP}
        RIZ_CONFIG_DIR=${RIZ_CONFIG_DIR} RIZ_SPOOL_DIR=${RIZ_SPOOL_DIR} RIZ_LOG_DIR=${RIZ_LOG_DIR}
        RIZ_STATE_DIR=${RIZ_STATE_DIR} RIZ_PROJECTS_DIR=${RIZ_PROJECTS_DIR}
        RIZ_EXPORT_DIR=${RIZ_EXPORT_DIR} RIZ_SSL_DIR=${RIZ_SSL_DIR}
        RIZ_SIMDRIVE_DIR=${RIZ_SIMDRIVE_DIR} RIZ_HELPER_DIR=\${riz_helperdir} RIZ_NOT_PACKAGED=1
        sh ${RIZ_PACKAGING_DIR}/debian/postinst configure RESULT_VARIABLE riz_rc)
      if(NOT riz_rc EQUAL 0)
        message(WARNING \"setting owners failed: create the user ${RIZ_USER} and group ${RIZ_GROUP}, then run the install again\")
      endif()
    endif()
  endif()" COMPONENT ${RIZ_COMPONENT})

# The package test builds and installs the packages; it runs only when asked for.
if("$ENV{RIZ_PACKAGE_TEST}" STREQUAL "1")
  add_test(NAME package COMMAND ${CMAKE_SOURCE_DIR}/tests/package/run)
  set_tests_properties(package PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
endif()
