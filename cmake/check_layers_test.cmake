# Proves that check_layers.cmake fails on an upward include and passes the
# same tree without it, on a small tree it plants in WORK.
#
#   cmake -DCHECKER=<check_layers.cmake> -DWORK=<empty folder> -P check_layers_test.cmake

cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK}")
file(WRITE "${WORK}/proj/LAYERS" "# bottom first\nlow\n\nmid  # the middle\nhigh\n")
file(WRITE "${WORK}/proj/low/include/proj/low/low.h" "#pragma once\n")
file(WRITE "${WORK}/proj/mid/src/mid.cpp" "#include \"proj/low/low.h\"\n#include <vector>\n")
file(WRITE "${WORK}/proj/high/src/high.cpp" "#include \"proj/mid/mid.h\"\n#include \"proj/low/low.h\"\n")
# A unit test may use any library; an outside header is not a layer.
file(WRITE "${WORK}/proj/low/src/low_test.cpp" "#include \"proj/high/high.h\"\n")
file(WRITE "${WORK}/proj/low/src/low.cpp" "#include \"other/high/x.h\"\n")

function(run_checker out_result out_output)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DROOT=${WORK} -P "${CHECKER}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_result} "${result}" PARENT_SCOPE)
  set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

run_checker(result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "a tree without upward includes was refused:\n${output}")
endif()

# The planted fault: the bottom library reaches the top one, in a header.
file(WRITE "${WORK}/proj/low/include/proj/low/low.h" "#pragma once\n  #  include <proj/high/high.h>\n")
run_checker(result output)
if(result EQUAL 0)
  message(FATAL_ERROR "an upward include passed the check:\n${output}")
endif()
string(REGEX REPLACE "[ \t\r\n]+" " " flat "${output}")
if(NOT flat MATCHES "proj/low/include/proj/low/low.h: low includes proj/high/high.h, but high lies above low"
   OR NOT flat MATCHES "1 include\\(s\\) reach upward")
  message(FATAL_ERROR "the failure does not name the include:\n${output}")
endif()
