add_library(cuewire_warnings INTERFACE)
target_compile_options(cuewire_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor
  -Wold-style-cast -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(cuewire_warnings INTERFACE -Wduplicated-cond -Wlogical-op)
endif()

if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # One static .exe: no libstdc++, libgcc or winpthread DLL beside it.
  add_link_options(-static -static-libgcc -static-libstdc++)
  # Debian 12's mingw-w64 g++ 12, in C++23 mode with a static libstdc++, emits
  # std::type_info::operator== both inline and in the library (fixed in GCC 13),
  # so the link sees it twice. Confined to the Windows target.
  add_link_options(-Wl,--allow-multiple-definition)
endif()
