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

# The manual's footer names the version of project(), which is the only
# place a version is written (the changelog's top entry is checked against
# it below).
set(SERIALGATE_MANUAL ${CMAKE_CURRENT_BINARY_DIR}/manual/serialgate.1)
configure_file(${SERIALGATE_PACKAGING_DIR}/serialgate.1 ${SERIALGATE_MANUAL} @ONLY)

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
              -DIN=${SERIALGATE_MANUAL} -DOUT=${manual_txt}
              -P ${SERIALGATE_PACKAGING_DIR}/render-manual.cmake
      DEPENDS ${SERIALGATE_MANUAL} ${SERIALGATE_PACKAGING_DIR}/render-manual.cmake
      VERBATIM)
    add_custom_target(serialgate_manual ALL DEPENDS ${manual_txt})
    install(FILES ${manual_txt} DESTINATION ${SERIALGATE_DOC_DEST})
  endif()

  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION ${SERIALGATE_DOC_DEST})
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME serialgate-${PROJECT_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)
  return()
endif()

# A stripped install (the package, "cmake --install --strip") also loses the
# compiler's notes, which nothing at run time reads.
if(CMAKE_OBJCOPY)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${SERIALGATE_BIN_DEST}/serialgate\")
    endif()")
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

set(SERIALGATE_MAINTAINER "serialgate maintainers <serialgate@localhost>" CACHE STRING
    "Maintainer field of the Debian package")

# The manual, the README and the changelog are installed compressed where
# gzip is at hand, as Debian wants them (-n: the same bytes on every build).
find_program(SERIALGATE_GZIP gzip)
set(SERIALGATE_GZIPPED)
function(serialgate_install_gzipped src name dest)
  if(NOT SERIALGATE_GZIP)
    install(FILES ${src} DESTINATION ${dest} RENAME ${name})
    return()
  endif()
  set(plain ${CMAKE_CURRENT_BINARY_DIR}/packaging/${name})
  add_custom_command(OUTPUT ${plain}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${src} ${plain}
    COMMAND ${SERIALGATE_GZIP} -9nf ${plain}
    DEPENDS ${src}
    VERBATIM)
  install(FILES ${plain}.gz DESTINATION ${dest})
  set(SERIALGATE_GZIPPED ${SERIALGATE_GZIPPED} ${plain}.gz PARENT_SCOPE)
endfunction()

serialgate_install_gzipped(${SERIALGATE_MANUAL} serialgate.1
                           ${CMAKE_INSTALL_MANDIR}/man1)
serialgate_install_gzipped(${PROJECT_SOURCE_DIR}/README.md README.md ${SERIALGATE_DOC_DEST})
# A version without a Debian revision makes a native package, whose
# changelog is changelog.gz.
configure_file(${SERIALGATE_PACKAGING_DIR}/changelog ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.in
               @ONLY)
serialgate_install_gzipped(${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.in changelog ${SERIALGATE_DOC_DEST})
if(SERIALGATE_GZIPPED)
  add_custom_target(serialgate_manual ALL DEPENDS ${SERIALGATE_GZIPPED})
endif()

# The packaged changelog names the version being packaged.
file(STRINGS ${SERIALGATE_PACKAGING_DIR}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^serialgate \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog has no entry for ${PROJECT_VERSION} at the top")
endif()

# Debian's machine-readable copyright file, made from LICENSE so that the
# two cannot drift apart. Debian calls this licence Expat.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" license_holder "${license_text}")
set(license_holder ${CMAKE_MATCH_1})
string(FIND "${license_text}" "Permission is hereby granted" license_at)
if(NOT license_holder OR license_at LESS 0)
  message(FATAL_ERROR "LICENSE is not the MIT licence text this build expects")
endif()
string(SUBSTRING "${license_text}" ${license_at} -1 license_body)
string(STRIP "${license_body}" license_body)
string(REPLACE "\n\n" "\n.\n" license_body "${license_body}")
string(REPLACE "\n" "\n " license_body "${license_body}")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/packaging/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: serialgate

Files: *
Copyright: ${license_holder}
License: Expat
 ${license_body}
")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/copyright DESTINATION ${SERIALGATE_DOC_DEST})
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/LICENSE ${SERIALGATE_PACKAGING_DIR}/changelog)

# The unit names the program by its configured path, so the package must
# put it under the same prefix.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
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
