# The Debian package: the component "server" of the install rules (packaging/Install.cmake),
# installed below /usr, with maintainer scripts that create the server's account, hand the
# privileged tools to its group, generate the internal TLS certificate and clean up on purge.
# Built by scripts/package.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "rizedezuv")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "RIZedezuv maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network CD and DVD writing server")
set(CPACK_PACKAGE_DESCRIPTION "Clients connect over TCP, upload files and audio tracks into
sessions and have them written to CD or DVD, streamed back as ISO images, copied, read or
blanked. The same port serves status pages and a configuration editor over HTTP.")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libc6, libstdc++6, libgcc-s1, libssl3, libpam0g, libcrypt1, openssl, passwd, \
wodim, genisoimage, growisofs, dvd+rw-tools, cdrdao, sox, mpg123, vorbis-tools")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "logrotate")

# Only the server component, and absolute destinations (/etc, /var) staged through DESTDIR.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};server;/")
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")

# Maintainer scripts; the files below /etc that an administrator may edit are conffiles.
set(RIZ_CONTROL_DIR "${CMAKE_BINARY_DIR}/packaging/control")
file(MAKE_DIRECTORY ${RIZ_CONTROL_DIR})
foreach(script postinst prerm postrm)
  file(COPY ${RIZ_PACKAGING_DIR}/debian/${script} DESTINATION ${RIZ_CONTROL_DIR}
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
endforeach()
file(WRITE ${RIZ_CONTROL_DIR}/conffiles
  "${RIZ_CONFIG_DIR}/config.eg\n${RIZ_CONFIG_DIR}/greeting\n${RIZ_CONFIG_DIR}/waitForCD\n${RIZ_CONFIG_DIR}/mime.types\n"
  "/etc/pam.d/VORodevUdir\n/etc/logrotate.d/RIZedezuv\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${RIZ_CONTROL_DIR}/postinst;${RIZ_CONTROL_DIR}/prerm;${RIZ_CONTROL_DIR}/postrm;${RIZ_CONTROL_DIR}/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
