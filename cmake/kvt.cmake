# Helpers that every folder's CMakeLists uses, so that warnings, sanitizers,
# tests and fuzz targets are set up the same way everywhere.

include(GoogleTest)
if(KVT_TESTS AND NOT KVT_FUZZ)
  find_package(GTest REQUIRED)
endif()
find_package(Threads REQUIRED)
link_libraries(Threads::Threads)

set(KVT_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Wunused -Woverloaded-virtual -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)
if(KVT_WERROR)
  list(APPEND KVT_WARNINGS -Werror)
endif()

if(KVT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KVT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KVT_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  set(KVT_TESTS OFF)
  set(KVT_BENCH OFF)
endif()

# kvt_folder_wanted(<folder> <out-var>): honours KVT_ONLY for partial configures.
function(kvt_folder_wanted folder out)
  if(KVT_ONLY STREQUAL "")
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  foreach(only IN LISTS KVT_ONLY)
    if(only STREQUAL folder OR only MATCHES "^${folder}/")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# kvt_subdirs(<dir>...): add the subfolders that exist and are wanted.
function(kvt_subdirs)
  file(RELATIVE_PATH here ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(dir IN LISTS ARGN)
    set(path "${here}/${dir}")
    set(wanted FALSE)
    if(KVT_ONLY STREQUAL "")
      set(wanted TRUE)
    else()
      foreach(only IN LISTS KVT_ONLY)
        if(only STREQUAL here OR only STREQUAL path OR only MATCHES "^${path}/" OR path MATCHES "^${only}/")
          set(wanted TRUE)
        endif()
      endforeach()
    endif()
    if(wanted AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

function(kvt_target_defaults target)
  target_compile_options(${target} PRIVATE ${KVT_WARNINGS})
  target_compile_features(${target} PUBLIC cxx_std_20)
endfunction()

# kvt_library(<name> [SHARED|STATIC] SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Public headers live in <folder>/include; everything else stays private.
function(kvt_library name)
  cmake_parse_arguments(A "SHARED;STATIC;INTERFACE" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
    return()
  endif()
  if(A_SHARED)
    add_library(${name} SHARED ${A_SOURCES})
  else()
    add_library(${name} STATIC ${A_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  kvt_target_defaults(${name})
endfunction()

# Where the build puts its executables: <build>/bin holds only what a user
# runs (the servers, the tools, the emulators); everything else has a folder
# of its own, so a newcomer sees at once what to run.
set(KVT_BIN_DIR ${CMAKE_BINARY_DIR}/bin)          # programs and tools
set(KVT_TESTS_DIR ${CMAKE_BINARY_DIR}/tests)      # unit and process tests
set(KVT_TESTBIN_DIR ${CMAKE_BINARY_DIR}/testbin)  # programs that only tests start
set(KVT_BENCH_DIR ${CMAKE_BINARY_DIR}/bench)      # benchmarks
set(KVT_FUZZ_DIR ${CMAKE_BINARY_DIR}/fuzz)        # fuzz targets and their seed runners

function(kvt_output_dir target dir)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${dir})
endfunction()

# An executable of SOURCES linked with DEPS, in `dir`.
function(kvt_executable_in dir name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  kvt_target_defaults(${name})
  kvt_output_dir(${name} ${dir})
endfunction()

# kvt_program(<name> SOURCES ... [DEPS ...]): a program or tool in <build>/bin.
function(kvt_program name)
  if(NOT KVT_FUZZ)
    kvt_executable_in(${KVT_BIN_DIR} ${name} ${ARGN})
  endif()
endfunction()

# kvt_test_program(<name> SOURCES ... [DEPS ...]): a program only tests start
# (a peer process, a probe), in <build>/testbin; built with the tests.
function(kvt_test_program name)
  if(KVT_TESTS AND NOT KVT_FUZZ)
    kvt_executable_in(${KVT_TESTBIN_DIR} ${name} ${ARGN})
  endif()
endfunction()

# kvt_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [SERIAL] [TIMEOUT s])
# A test program in <build>/tests; one ctest entry per GoogleTest case,
# discovered when ctest runs.
function(kvt_test name)
  cmake_parse_arguments(A "SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT KVT_TESTS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  kvt_target_defaults(${name})
  kvt_output_dir(${name} ${KVT_TESTS_DIR})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${A_TIMEOUT}
      ENVIRONMENT "KVT_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  if(A_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${props})
endfunction()

# kvt_bench(<name> SOURCES ... [DEPS ...]): a Google Benchmark program in <build>/bench.
function(kvt_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT KVT_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  kvt_target_defaults(${name})
  kvt_output_dir(${name} ${KVT_BENCH_DIR})
endfunction()

# kvt_fuzz(<name> SOURCES ... [DEPS ...] CORPUS <dir>)
# With KVT_FUZZ: a libFuzzer program. Otherwise: a test that feeds every seed
# of the corpus through the same entry point, so the target stays compiled and
# its seeds crash-free in every ordinary run. Both go to <build>/fuzz.
function(kvt_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(KVT_FUZZ)
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    kvt_target_defaults(${name})
    kvt_output_dir(${name} ${KVT_FUZZ_DIR})
    set_property(GLOBAL APPEND PROPERTY KVT_FUZZ_TARGETS "${name}=${A_CORPUS}")
  elseif(KVT_TESTS)
    add_executable(${name}_seeds ${A_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/seed_runner.cpp)
    target_link_libraries(${name}_seeds PRIVATE ${A_DEPS})
    kvt_target_defaults(${name}_seeds)
    kvt_output_dir(${name}_seeds ${KVT_FUZZ_DIR})
    add_test(NAME ${name}_seeds COMMAND ${name}_seeds ${A_CORPUS})
    set_tests_properties(${name}_seeds PROPERTIES TIMEOUT 120 LABELS fuzzseeds)
  endif()
endfunction()

# Written once at the end of configuration: name=corpus lines for scripts/test,
# which runs <build>/fuzz/<name>.
function(kvt_write_fuzz_list)
  get_property(targets GLOBAL PROPERTY KVT_FUZZ_TARGETS)
  string(REPLACE ";" "\n" lines "${targets}")
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${lines}\n")
endfunction()
