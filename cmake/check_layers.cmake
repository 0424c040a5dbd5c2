# Checks that libraries include only the libraries below them.
#
#   cmake -DROOT=<source tree> -P check_layers.cmake
#
# Every top-level folder of ROOT with a LAYERS file is checked. LAYERS names
# the folder's libraries, one folder name per line, bottom first; "#" starts
# a comment. A source or header of a library (any file under its folder but
# its unit tests, *_test.cpp, which may build their scene from any library)
# must not include "<folder>/<lib>/..." of a library listed after its own.
# Every such include is reported; the script fails when there is one.

cmake_minimum_required(VERSION 3.25)

if(NOT ROOT)
  message(FATAL_ERROR "check_layers: ROOT is not set")
endif()

file(GLOB layer_files LIST_DIRECTORIES false "${ROOT}/*/LAYERS")
if(NOT layer_files)
  message(FATAL_ERROR "check_layers: no LAYERS file under ${ROOT}")
endif()

set(violations 0)
foreach(layer_file IN LISTS layer_files)
  get_filename_component(top "${layer_file}" DIRECTORY)
  get_filename_component(top_name "${top}" NAME)
  file(STRINGS "${layer_file}" lines)
  set(libraries "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*$" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    if(NOT line MATCHES "^[A-Za-z0-9_.-]+$")
      message(FATAL_ERROR "check_layers: ${layer_file}: \"${line}\" is not a folder name")
    endif()
    if(line IN_LIST libraries)
      message(FATAL_ERROR "check_layers: ${layer_file}: ${line} is listed twice")
    endif()
    list(APPEND libraries "${line}")
  endforeach()

  list(LENGTH libraries count)
  foreach(library IN LISTS libraries)
    list(FIND libraries "${library}" own)
    if(NOT IS_DIRECTORY "${top}/${library}")
      continue()  # listed ahead of its arrival
    endif()
    file(GLOB_RECURSE sources LIST_DIRECTORIES false
         "${top}/${library}/*.h" "${top}/${library}/*.hpp" "${top}/${library}/*.c" "${top}/${library}/*.cc"
         "${top}/${library}/*.cpp")
    list(FILTER sources EXCLUDE REGEX "_test\\.(c|cc|cpp)$")
    foreach(source IN LISTS sources)
      file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]${top_name}/")
      foreach(include IN LISTS includes)
        string(REGEX MATCH "[\"<]${top_name}/([^/\">]+)/[^\">]*" header "${include}")
        if(NOT header)
          continue()
        endif()
        set(used "${CMAKE_MATCH_1}")
        list(FIND libraries "${used}" position)
        if(position GREATER own)
          file(RELATIVE_PATH shown "${ROOT}" "${source}")
          string(SUBSTRING "${header}" 1 -1 header)
          message(SEND_ERROR "${shown}: ${library} includes ${header}, but ${used} lies above ${library} in "
                             "${top_name}/LAYERS")
          math(EXPR violations "${violations} + 1")
        endif()
      endforeach()
    endforeach()
  endforeach()
  message(STATUS "check_layers: ${top_name}: ${count} libraries checked")
endforeach()

if(violations GREATER 0)
  message(FATAL_ERROR "check_layers: ${violations} include(s) reach upward")
endif()
