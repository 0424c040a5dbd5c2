# kvt_plugin(<NAME> SOURCES ... EXPORTS <version script> [DEPS ...])
#
# A plug-in library <build>/lib/<NAME>.so, named as the host and the trace
# values name it. Everything is built with hidden visibility and linked with
# the version script, whose global list is the library's export table and
# whose "local: *" keeps everything else (the library's copies of basekit,
# tracekit and the plug-in conventions included) its own, so that libraries
# loaded together never bind each other's helpers. Undefined symbols are an
# error at link time, not at load time (but for clang's sanitizer builds).
function(kvt_plugin name)
  cmake_parse_arguments(A "" "EXPORTS" "SOURCES;DEPS" ${ARGN})
  if(NOT A_EXPORTS)
    message(FATAL_ERROR "kvt_plugin(${name}) needs EXPORTS")
  endif()
  add_library(${name} SHARED ${A_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${name}
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${A_EXPORTS})
  target_link_options(${name} PRIVATE "LINKER:--version-script=${A_EXPORTS}")
  # clang leaves the sanitizer runtime to the program that loads the library.
  if(NOT ((KVT_SANITIZE OR KVT_FUZZ) AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    target_link_options(${name} PRIVATE "LINKER:--no-undefined")
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  kvt_target_defaults(${name})
endfunction()
