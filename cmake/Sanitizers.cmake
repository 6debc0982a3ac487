if(CUEWIRE_SANITIZE)
  add_compile_options(-fsanitize=${CUEWIRE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${CUEWIRE_SANITIZE})
endif()
