# Standalone Asio and nlohmann/json are header-only Debian packages under /usr/include.
# A cross build must not put the host's /usr/include on its search path (glibc's headers
# would shadow mingw-w64's), so the two libraries are linked into a folder of their own.
find_path(ASIO_INCLUDE_DIR asio.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_path(NLOHMANN_JSON_INCLUDE_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)

set(_deps "${CMAKE_BINARY_DIR}/header-deps")
file(MAKE_DIRECTORY "${_deps}")
foreach(_entry asio asio.hpp)
  file(CREATE_LINK "${ASIO_INCLUDE_DIR}/${_entry}" "${_deps}/${_entry}" SYMBOLIC)
endforeach()
file(CREATE_LINK "${NLOHMANN_JSON_INCLUDE_DIR}/nlohmann" "${_deps}/nlohmann" SYMBOLIC)

add_library(cuewire_header_deps INTERFACE)
target_include_directories(cuewire_header_deps SYSTEM INTERFACE "${_deps}")
