# Installation layout of the server and its tools (cmake --install, honours DESTDIR and the
# prefix) and the Debian package built from it (packaging/CPack.cmake).
#
# Programs go to the prefix's bin directory, which the server searches as BINDIR. The
# configuration, spool, log and data directories stay at the places the server uses by default
# (absolute paths, below DESTDIR); change them with the RIZ_*_DIR cache variables, and the
# systemd unit passes them on as the environment variables the server reads.
#
# Everything here is in the component "server": the package contains this component only.
# When the installing process is root and DESTDIR is empty, ownership and modes are set at once
# (the server's user and group must exist then); otherwise the package's maintainer scripts do it.
include(GNUInstallDirs)

set(RIZ_USER "tukserve" CACHE STRING "account the server runs as")
set(RIZ_GROUP "tukserve" CACHE STRING "group of the server; it alone may run the privileged tools")
set(RIZ_CONFIG_DIR "/etc/RIZedezuv" CACHE PATH "configuration directory (CONFIGDIR)")
set(RIZ_DATA_DIR "/var/RIZedezuv" CACHE PATH "directory of the web root, tools, projects, export")
set(RIZ_TOOLS_DIR "${RIZ_DATA_DIR}/bin" CACHE PATH "internal tool directory (TOOLSDIR)")
set(RIZ_HTTP_DIR "${RIZ_DATA_DIR}/http" CACHE PATH "web root (HTTPDIR)")
set(RIZ_PROJECTS_DIR "${RIZ_DATA_DIR}/projects" CACHE PATH "project files (PROJECTSDIR)")
set(RIZ_EXPORT_DIR "${RIZ_DATA_DIR}/export" CACHE PATH "exported sessions (EXPORTDIR)")
set(RIZ_SSL_DIR "${RIZ_DATA_DIR}/ssl" CACHE PATH "the installation's internal TLS certificate")
set(RIZ_SPOOL_DIR "/var/spool/RIZedezuv" CACHE PATH "spool directory (SPOOLDIR)")
set(RIZ_LOG_DIR "/var/log/RIZedezuv" CACHE PATH "log directory (LOGDIR)")
set(RIZ_SYSTEMD_DIR "/lib/systemd/system" CACHE PATH "directory of systemd units")

set(RIZ_BIN "${CMAKE_INSTALL_FULL_BINDIR}")
set(RIZ_COMPONENT server)
set(RIZ_PACKAGING_DIR "${CMAKE_CURRENT_LIST_DIR}")

# A link in the binary directory of the prefix given at install time (cmake --install --prefix).
function(riz_install_bin_link name target)
  install(CODE "
    set(riz_bindir \"${CMAKE_INSTALL_BINDIR}\")
    if(NOT IS_ABSOLUTE \"\${riz_bindir}\")
      set(riz_bindir \"\${CMAKE_INSTALL_PREFIX}/\${riz_bindir}\")
    endif()
    execute_process(COMMAND \${CMAKE_COMMAND} -E create_symlink ${target}
      \"\$ENV{DESTDIR}\${riz_bindir}/${name}\")" COMPONENT ${RIZ_COMPONENT})
endfunction()

# The daemon and the account tools, which are the daemon under other names.
if(TARGET RIZedezuv)
  install(TARGETS RIZedezuv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${RIZ_COMPONENT})
  foreach(alias REVozorir ZUVoraredo)
    riz_install_bin_link(${alias} RIZedezuv)
  endforeach()
endif()

# The root gate and the verify program run with root rights for the server's group only: owner
# root, set-user-id, mode 4750. The package ships them root:root 4750 and its postinst hands them
# to the server's group through dpkg-statoverride (so upgrades keep the setting); a plain install
# as root does the same with chown (last step below).
set(RIZ_SETUID_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE SETUID)
foreach(privileged VORodevUdir DIVadovaz)
  if(TARGET ${privileged})
    install(TARGETS ${privileged} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
      PERMISSIONS ${RIZ_SETUID_PERMISSIONS} COMPONENT ${RIZ_COMPONENT})
  endif()
endforeach()
if(TARGET VORodevUdir)
  install(FILES ${CMAKE_SOURCE_DIR}/tools/rootgate/pam.d/VORodevUdir DESTINATION /etc/pam.d
    COMPONENT ${RIZ_COMPONENT})
endif()

# The verify program for simulated drives and the simulated drives themselves: they let an
# installation without drives be tried out (`simulation on`). They run without privileges.
if(TARGET DIVadovaz-dummy)
  install(TARGETS DIVadovaz-dummy RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT ${RIZ_COMPONENT})
endif()
if(TARGET simdrive)
  install(TARGETS simdrive RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${RIZ_COMPONENT})
  foreach(name cdrecord-dummy mkisofs-dummy dvd+rw-mediainfo-dummy readcd-dummy growisofs-dummy
          dvd+rw-format-dummy cdrdao-dummy simdrive-ctl)
    riz_install_bin_link(${name} simdrive)
  endforeach()
endif()

# The internal tool directory: the programs the *InternalPath settings name, as links to the
# Debian tools (wodim is cdrecord, genisoimage is mkisofs, readom is readcd).
install(DIRECTORY DESTINATION ${RIZ_TOOLS_DIR} COMPONENT ${RIZ_COMPONENT})
foreach(pair cdrecord:/usr/bin/wodim cdrdao:/usr/bin/cdrdao mkisofs:/usr/bin/genisoimage
        readcd:/usr/bin/readom)
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 target)
  install(CODE "execute_process(COMMAND \${CMAKE_COMMAND} -E create_symlink ${target}
    \"\$ENV{DESTDIR}${RIZ_TOOLS_DIR}/${name}\")" COMPONENT ${RIZ_COMPONENT})
endforeach()

# Configuration directory: the commented sample, the MIME table and the two texts clients see.
# The configuration file itself, the password file and the accounts file are made at the first
# start (by the server and the postinst), so that they belong to the server's user.
install(FILES ${RIZ_PACKAGING_DIR}/config.eg ${RIZ_PACKAGING_DIR}/mime.types
  ${RIZ_PACKAGING_DIR}/greeting ${RIZ_PACKAGING_DIR}/waitForCD
  DESTINATION ${RIZ_CONFIG_DIR} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  COMPONENT ${RIZ_COMPONENT})

# The web root.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/web-root/ DESTINATION ${RIZ_HTTP_DIR}
  COMPONENT ${RIZ_COMPONENT})

# Directories the server writes: owned by its user, closed to others (the environment checks
# demand that the user can read and write logDir and projectsDir, and owns spoolDir).
foreach(dir ${RIZ_SPOOL_DIR} ${RIZ_LOG_DIR} ${RIZ_PROJECTS_DIR} ${RIZ_EXPORT_DIR} ${RIZ_SSL_DIR})
  install(DIRECTORY DESTINATION ${dir}
    DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    COMPONENT ${RIZ_COMPONENT})
endforeach()

# Service files, filled with the paths chosen above.
configure_file(${RIZ_PACKAGING_DIR}/RIZedezuv.service.in
  ${CMAKE_BINARY_DIR}/packaging/RIZedezuv.service @ONLY)
configure_file(${RIZ_PACKAGING_DIR}/RIZedezuv.logrotate.in
  ${CMAKE_BINARY_DIR}/packaging/RIZedezuv @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/RIZedezuv.service DESTINATION ${RIZ_SYSTEMD_DIR}
  COMPONENT ${RIZ_COMPONENT})
install(FILES ${CMAKE_BINARY_DIR}/packaging/RIZedezuv DESTINATION /etc/logrotate.d
  COMPONENT ${RIZ_COMPONENT})

# A plain `cmake --install` as root (no package): the steps the postinst makes, except creating
# the account (see docs/operations.md). The user and group must exist before.
install(CODE "
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
    execute_process(COMMAND id -u OUTPUT_VARIABLE riz_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(riz_bindir \"${CMAKE_INSTALL_BINDIR}\")
    if(NOT IS_ABSOLUTE \"\${riz_bindir}\")
      set(riz_bindir \"\${CMAKE_INSTALL_PREFIX}/\${riz_bindir}\")
    endif()
    if(riz_uid STREQUAL \"0\")
      execute_process(COMMAND env RIZ_USER=${RIZ_USER} RIZ_GROUP=${RIZ_GROUP}
        RIZ_CONFIG_DIR=${RIZ_CONFIG_DIR} RIZ_SPOOL_DIR=${RIZ_SPOOL_DIR} RIZ_LOG_DIR=${RIZ_LOG_DIR}
        RIZ_PROJECTS_DIR=${RIZ_PROJECTS_DIR} RIZ_EXPORT_DIR=${RIZ_EXPORT_DIR}
        RIZ_SSL_DIR=${RIZ_SSL_DIR} RIZ_BIN_DIR=\${riz_bindir} RIZ_NOT_PACKAGED=1
        sh ${RIZ_PACKAGING_DIR}/debian/postinst configure RESULT_VARIABLE riz_rc)
      if(NOT riz_rc EQUAL 0)
        message(WARNING \"setting owners failed: create the user ${RIZ_USER} and group ${RIZ_GROUP}, then run the install again\")
      endif()
    endif()
  endif()" COMPONENT ${RIZ_COMPONENT})

# The package test builds and installs the package; it runs only when asked for.
if("$ENV{RIZ_PACKAGE_TEST}" STREQUAL "1")
  add_test(NAME package COMMAND ${CMAKE_SOURCE_DIR}/tests/package/run)
  set_tests_properties(package PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()

include(${RIZ_PACKAGING_DIR}/CPack.cmake)
