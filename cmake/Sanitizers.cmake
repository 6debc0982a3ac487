if(CUEWIRE_SANITIZE)
  add_compile_options(-fsanitize=${CUEWIRE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${CUEWIRE_SANITIZE})
  if(CUEWIRE_SANITIZE STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 warns at every atomic_thread_fence under TSan (-Wtsan): Asio's headers fence each
    # handler's completion, a hundred warnings a build that say nothing of our code. What those
    # handlers share, they share under Asio's mutexes, which TSan sees.
    add_compile_options(-Wno-tsan)
  endif()
endif()
