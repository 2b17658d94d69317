# Install layout and packages.
#
#   Linux:   cmake -S . -B build-pkg -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=Release
#            cmake --build build-pkg && (cd build-pkg && cpack)        -> serialgate_<v>_<arch>.deb
#   Windows: cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release
#            cmake --build build-win && (cd build-win && cpack)        -> serialgate-<v>-win64.zip
# packaging/release.sh does both.

include(GNUInstallDirs)

set(SERIALGATE_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)
get_filename_component(SERIALGATE_PACKAGING_DIR ${SERIALGATE_PACKAGING_DIR} ABSOLUTE)

# The Windows zip is flat: the executable (linked statically, so it needs
# no DLLs beside it), the README and the manual side by side.
if(WIN32)
  set(SERIALGATE_BIN_DEST .)
  set(SERIALGATE_DOC_DEST .)
else()
  set(SERIALGATE_BIN_DEST ${CMAKE_INSTALL_BINDIR})
  set(SERIALGATE_DOC_DEST ${CMAKE_INSTALL_DOCDIR})
endif()
install(TARGETS serialgate RUNTIME DESTINATION ${SERIALGATE_BIN_DEST})
if(EXISTS ${PROJECT_SOURCE_DIR}/README.md)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${SERIALGATE_DOC_DEST})
endif()

set(CPACK_PACKAGE_NAME serialgate)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR serialgate)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Makes one serial port reachable over TCP")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # No man on Windows: the manual goes along as plain text when groff is
  # there to render it.
  find_program(SERIALGATE_GROFF groff)
  if(SERIALGATE_GROFF)
    set(manual_txt ${CMAKE_CURRENT_BINARY_DIR}/serialgate.txt)
    add_custom_command(OUTPUT ${manual_txt}
      COMMAND ${CMAKE_COMMAND} -DGROFF=${SERIALGATE_GROFF}
              -DIN=${SERIALGATE_PACKAGING_DIR}/serialgate.1 -DOUT=${manual_txt}
              -P ${SERIALGATE_PACKAGING_DIR}/render-manual.cmake
      DEPENDS ${SERIALGATE_PACKAGING_DIR}/serialgate.1 ${SERIALGATE_PACKAGING_DIR}/render-manual.cmake
      VERBATIM)
    add_custom_target(serialgate_manual ALL DEPENDS ${manual_txt})
    install(FILES ${manual_txt} DESTINATION ${SERIALGATE_DOC_DEST})
  endif()

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME serialgate-${PROJECT_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)
  return()
endif()

set(SERIALGATE_CONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/serialgate)
# systemd reads units and sysusers files below /usr/lib and /usr/local/lib,
# not below a multiarch libdir.
set(SERIALGATE_SYSTEMD_UNITDIR lib/systemd/system CACHE STRING
    "Where the systemd unit goes, relative to the install prefix")
set(SERIALGATE_SYSUSERSDIR lib/sysusers.d CACHE STRING
    "Where the systemd-sysusers file goes, relative to the install prefix")
set(SERIALGATE_SYSUSERSDIR_FULL ${CMAKE_INSTALL_PREFIX}/${SERIALGATE_SYSUSERSDIR})

configure_file(${SERIALGATE_PACKAGING_DIR}/serialgate@.service.in
               ${CMAKE_CURRENT_BINARY_DIR}/packaging/serialgate@.service @ONLY)
configure_file(${SERIALGATE_PACKAGING_DIR}/postinst.in
               ${CMAKE_CURRENT_BINARY_DIR}/packaging/postinst @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/serialgate@.service
        DESTINATION ${SERIALGATE_SYSTEMD_UNITDIR})
install(FILES ${SERIALGATE_PACKAGING_DIR}/serialgate.sysusers
        DESTINATION ${SERIALGATE_SYSUSERSDIR} RENAME serialgate.conf)
install(FILES ${SERIALGATE_PACKAGING_DIR}/instance.conf.example
        DESTINATION ${SERIALGATE_CONFDIR})

# Manual pages are installed compressed where gzip is at hand.
find_program(SERIALGATE_GZIP gzip)
if(SERIALGATE_GZIP)
  set(manual_gz ${CMAKE_CURRENT_BINARY_DIR}/packaging/serialgate.1.gz)
  add_custom_command(OUTPUT ${manual_gz}
    COMMAND ${CMAKE_COMMAND} -E copy ${SERIALGATE_PACKAGING_DIR}/serialgate.1
            ${CMAKE_CURRENT_BINARY_DIR}/packaging/serialgate.1
    COMMAND ${SERIALGATE_GZIP} -9nf ${CMAKE_CURRENT_BINARY_DIR}/packaging/serialgate.1
    DEPENDS ${SERIALGATE_PACKAGING_DIR}/serialgate.1
    VERBATIM)
  add_custom_target(serialgate_manual ALL DEPENDS ${manual_gz})
  install(FILES ${manual_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES ${SERIALGATE_PACKAGING_DIR}/serialgate.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The unit names the program by its configured path, so the package must
# put it under the same prefix.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(SERIALGATE_MAINTAINER "serialgate maintainers <serialgate@localhost>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${SERIALGATE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION
    "serialgate listens on a TCP port and relays bytes between one client at a time\n\
and one serial port, unchanged, in both directions. A systemd template unit\n\
runs one instance per port (serialgate@ttyUSB0.service) as an unprivileged\n\
user in the dialout group.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles
     "${SERIALGATE_CONFDIR}/instance.conf.example\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/postinst
    ${SERIALGATE_PACKAGING_DIR}/prerm
    ${SERIALGATE_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
