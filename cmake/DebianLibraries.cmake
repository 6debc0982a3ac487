# Libraries Debian ships no mingw-w64 build of, built static for the .exe from Debian's own
# source package of the version the Linux build uses (scripts/debian-source.sh fetches and
# unpacks it into the build folder at configure time; nothing of it is kept in the tree).
#
#   cuewire_debian_library(TARGET <imported target> SOURCE <source package> DEV <Linux -dev package>
#                          SUBDIR <folder of the CMake project> LIBRARY <file under lib/>
#                          ARGS <cache arguments>...)
include(ExternalProject)

function(cuewire_debian_library)
  cmake_parse_arguments(lib "" "TARGET;SOURCE;DEV;SUBDIR;LIBRARY" "ARGS;DEFINES" ${ARGN})
  set(root ${CMAKE_BINARY_DIR}/debian-src)
  set(prefix ${CMAKE_BINARY_DIR}/debian-libs)
  set(record ${root}/${lib_SOURCE}.folder)
  if(NOT EXISTS ${record})
    message(STATUS "Fetching Debian's source of ${lib_SOURCE}")
    execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/debian-source.sh ${lib_SOURCE} ${lib_DEV} ${root}
      OUTPUT_VARIABLE folder OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "Debian's source of ${lib_SOURCE} could not be fetched (see above)")
    endif()
    file(WRITE ${record} ${folder})
  endif()
  file(READ ${record} folder)
  ExternalProject_Add(${lib_SOURCE}_static
    SOURCE_DIR ${folder}/${lib_SUBDIR}
    BINARY_DIR ${root}/${lib_SOURCE}-build
    INSTALL_DIR ${prefix}
    CMAKE_ARGS -G Ninja -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE} -DCMAKE_BUILD_TYPE=Release
               -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR> -DBUILD_SHARED_LIBS=OFF ${lib_ARGS}
    BUILD_BYPRODUCTS ${prefix}/lib/${lib_LIBRARY}
    UPDATE_COMMAND "" PATCH_COMMAND ""
    LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)
  file(MAKE_DIRECTORY ${prefix}/include)
  add_library(${lib_TARGET} STATIC IMPORTED GLOBAL)
  set_target_properties(${lib_TARGET} PROPERTIES
    IMPORTED_LOCATION ${prefix}/lib/${lib_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include
    INTERFACE_COMPILE_DEFINITIONS "${lib_DEFINES}")
  add_dependencies(${lib_TARGET} ${lib_SOURCE}_static)
endfunction()
