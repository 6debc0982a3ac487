# Installation layout and the Debian package (cmake --build --preset linux-release --target package).
include(GNUInstallDirs)

# The packaged program reads /etc/cuewire/config.json when no --config is given, so `sudo
# cuewire` never makes a config with the built-in password beside /usr/bin/cuewire. The
# build's own `cuewire` keeps its config beside it (scripts/run.sh).
add_executable(cuewire_packaged src/app/main.cpp)
target_link_libraries(cuewire_packaged PRIVATE cuewire_core)
target_compile_definitions(cuewire_packaged PRIVATE CUEWIRE_SYSTEM_CONFIG="/etc/cuewire/config.json")
target_link_options(cuewire_packaged PRIVATE -Wl,-z,relro -Wl,-z,now)
set_target_properties(cuewire_packaged PROPERTIES OUTPUT_NAME cuewire
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/packaged)
install(TARGETS cuewire_packaged RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/cuewire.service DESTINATION lib/systemd/system)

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

# The config is no conffile: postinst creates it when missing, with a password of its own,
# and never touches an existing one (Debian Policy 10.7.3); postrm removes it on purge. Its
# text is the program's defaults (packaging/config.json), the password put in by postinst.
file(READ ${PROJECT_SOURCE_DIR}/packaging/config.json CUEWIRE_DEFAULT_CONFIG)
string(REPLACE "\"broadcastPass\": \"plumbax\"" "\"broadcastPass\": \"$password\""
  CUEWIRE_DEFAULT_CONFIG "${CUEWIRE_DEFAULT_CONFIG}")
set(CUEWIRE_CONTROL_DIR ${CMAKE_BINARY_DIR}/debian-control)
configure_file(packaging/postinst.in ${CUEWIRE_CONTROL_DIR}/postinst @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
foreach(script prerm postrm)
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
the stream, or Icecast-style admin updates, and shows artist, title and cover
on its own overlay page for OBS, with covers and details from the DJ's Traktor
collection, in step with the stream's delay. It can post each track to an
overlay server, keep tracklists, and answer !song in a Twitch chat. A settings
page serves every setting to a browser on the same machine.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON) # the libraries' part of Depends, by dpkg-shlibdeps
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.52), adduser") # deb-systemd-invoke, adduser in the scripts
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CUEWIRE_CONTROL_DIR}/postinst ${CUEWIRE_CONTROL_DIR}/prerm ${CUEWIRE_CONTROL_DIR}/postrm)
set(CPACK_STRIP_FILES ON)
include(CPack)
