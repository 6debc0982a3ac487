# Fails when src/core/unicode_tables.cpp differs from what the generator makes from the
# installed Unicode data.
execute_process(COMMAND ${PYTHON} ${SOURCE_DIR}/tools/gen_unicode_tables.py
                OUTPUT_FILE ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "generator failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT} ${SOURCE_DIR}/src/core/unicode_tables.cpp
                RESULT_VARIABLE differs)
if(differs)
  message(FATAL_ERROR "src/core/unicode_tables.cpp is stale: run tools/gen_unicode_tables.py")
endif()
