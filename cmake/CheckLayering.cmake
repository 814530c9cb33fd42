# Test of the layering check: configures cmake/testdata/layering with a dependency on a higher
# layer (must be refused, naming both) and with one on the same layer (must pass).
# cmake -DBINARY=dir -P CheckLayering.cmake
set(fixture ${CMAKE_CURRENT_LIST_DIR}/testdata/layering)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${fixture} -B ${BINARY}/upward -DQV_FIXTURE_DEP=korvane_high
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "a platform library was allowed to depend on korvane_high")
endif()
if(NOT err MATCHES "platform_low may not depend on korvane_high")
  message(FATAL_ERROR "refused for another reason:\n${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${fixture} -B ${BINARY}/level -DQV_FIXTURE_DEP=platform_other
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a dependency on the same layer was refused:\n${err}")
endif()
message(STATUS "upward dependency refused, level one accepted")
