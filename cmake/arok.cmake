# arok_library(<name> DIR <folder> [DEPS <targets...>])
# One static library per source folder (non-recursive glob), so that a folder
# is one concern and a broken file in one folder never breaks another's build.
function(arok_library name)
  cmake_parse_arguments(A "" "DIR" "DEPS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  list(FILTER _src EXCLUDE REGEX "/main\\.cpp$")
  if(_src)
    add_library(${name} STATIC ${_src})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# arok_test(<name> DIR <folder> DEPS <targets...>)
# One GoogleTest executable per test folder; cases are discovered at test time.
function(arok_test name)
  cmake_parse_arguments(A "" "DIR" "DEPS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  if(NOT _src)
    return()
  endif()
  add_executable(${name} ${_src})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  # Line tables only for the tests: failures and sanitizer reports keep their
  # file and line, and the suite builds in about two thirds of the time that
  # full debug information takes. The code under test keeps its full -g.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo,Debug>:-g1>)
  target_compile_definitions(${name} PRIVATE
    AROK_TEST_BIN_DIR="${PROJECT_BINARY_DIR}"
    AROK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "AROK_BIN_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# arok_embed_blob(<target> <symbol> <file> <generator-target>)
# Embeds a generated binary file into a static library through the assembler's
# .incbin, exposing <symbol>_begin / <symbol>_end.
function(arok_embed_blob target symbol file dep)
  set(_asm ${CMAKE_CURRENT_BINARY_DIR}/${symbol}_blob.S)
  file(WRITE ${_asm}
"    .section .rodata.${symbol},\"a\",@progbits
    .balign 16
    .globl ${symbol}_begin
${symbol}_begin:
    .incbin \"${file}\"
    .globl ${symbol}_end
${symbol}_end:
    .byte 0
    .section .note.GNU-stack,\"\",@progbits
")
  set_source_files_properties(${_asm} PROPERTIES OBJECT_DEPENDS ${file})
  add_library(${target} STATIC ${_asm})
  add_dependencies(${target} ${dep})
endfunction()
