# Installation layout and the Debian package (cmake --build --preset linux-release --target package).
include(GNUInstallDirs)

install(TARGETS cuewire RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/cuewire.service DESTINATION lib/systemd/system)
# The shipped config: the defaults, root's alone; the package's postinst gives it its own password.
install(FILES packaging/config.json DESTINATION /etc/cuewire PERMISSIONS OWNER_READ OWNER_WRITE)

set(CUEWIRE_DOC_DIR ${CMAKE_BINARY_DIR}/doc)
file(MAKE_DIRECTORY ${CUEWIRE_DOC_DIR})
add_custom_command(OUTPUT ${CUEWIRE_DOC_DIR}/changelog.gz
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${CUEWIRE_DOC_DIR}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
add_custom_target(cuewire_changelog ALL DEPENDS ${CUEWIRE_DOC_DIR}/changelog.gz)
install(FILES README.md packaging/copyright ${CUEWIRE_DOC_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
add_custom_command(OUTPUT ${CUEWIRE_DOC_DIR}/cuewire.1.gz
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/cuewire.1 > ${CUEWIRE_DOC_DIR}/cuewire.1.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/cuewire.1)
add_custom_target(cuewire_manual ALL DEPENDS ${CUEWIRE_DOC_DIR}/cuewire.1.gz)
install(FILES ${CUEWIRE_DOC_DIR}/cuewire.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/lintian-overrides DESTINATION share/lintian/overrides RENAME cuewire)

file(SHA256 ${PROJECT_SOURCE_DIR}/packaging/config.json CUEWIRE_SHIPPED_CONFIG_SHA256)
set(CUEWIRE_CONTROL_DIR ${CMAKE_BINARY_DIR}/debian-control)
configure_file(packaging/postinst.in ${CUEWIRE_CONTROL_DIR}/postinst @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
foreach(script prerm postrm conffiles)
  configure_file(packaging/${script} ${CUEWIRE_CONTROL_DIR}/${script} COPYONLY)
endforeach()

set(CUEWIRE_PACKAGE_CONTACT "Moonfold <cuewire@moonfold.invalid>" CACHE STRING "The package's Maintainer field")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cuewire)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "${CUEWIRE_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Track metadata from a DJ program's Icecast stream to a stream overlay")
set(CPACK_PACKAGE_DESCRIPTION "Cuewire stands in for the Icecast server that a DJ program (Traktor,
Mixxx, butt, Liquidsoap) broadcasts to. It reads only the track metadata of
the stream, or Icecast-style admin updates, finds a cover and posts artist,
title and cover to a stream overlay server.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON) # the libraries' part of Depends, by dpkg-shlibdeps
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.52)") # deb-systemd-invoke in the scripts
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CUEWIRE_CONTROL_DIR}/postinst ${CUEWIRE_CONTROL_DIR}/prerm ${CUEWIRE_CONTROL_DIR}/postrm
  ${CUEWIRE_CONTROL_DIR}/conffiles)
set(CPACK_STRIP_FILES ON)
include(CPack)
