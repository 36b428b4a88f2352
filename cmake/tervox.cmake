# Helpers shared by every module's CMakeLists.

# Adds every immediate subfolder of the current folder that has a CMakeLists.txt,
# in name order, so that a new module needs no edit of its parent.
function(tervox_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt
       AND NOT child STREQUAL "tests")
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# tervox_test_program(target)
# How every program made of test sources is compiled: test programs, the
# children they start and the servers of the page tests.
# - Test sources are mostly assertions and fixtures, which take the compiler
#   twice as long to optimise as they run; in the sanitizer build they are
#   compiled without optimisation (the code under test keeps the build's own).
# - A program's test files are compiled as one unit: most of each file's time
#   goes to the same standard, JSON and GoogleTest templates, which one unit
#   instantiates and emits once. Names at a test file's top level (helpers and
#   constants in an anonymous namespace included) are therefore unique within
#   their program.
function(tervox_test_program target)
  if(TERVOX_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${target} PRIVATE -O0)
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
endfunction()

# tervox_test(NAME name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [COST n])
# One GoogleTest executable; each test case becomes a ctest test. COST ranks a
# program whose cases run for minutes above the others (ctest starts the
# costliest first, so that no long case is left to run alone at the end).
include(GoogleTest)
# A shared working build may set TERVOX_SKIP_UNWRITTEN_TESTS (never set in CI)
# so that a test whose sources are still being written is left out instead of
# failing the configure step for every other target.
option(TERVOX_SKIP_UNWRITTEN_TESTS "Leave out test executables whose sources do not exist yet" OFF)
function(tervox_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;COST" "SOURCES;LIBS;LABELS" ${ARGN})
  if(TERVOX_SKIP_UNWRITTEN_TESTS)
    foreach(source IN LISTS T_SOURCES)
      if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${source})
        # A stand-in executable, so that settings its folder makes on the
        # target still apply; it is not registered as a test.
        message(WARNING "${T_NAME}: ${source} does not exist yet; test left out")
        file(WRITE ${CMAKE_BINARY_DIR}/tervox_unwritten_test.cpp "int main() { return 0; }\n")
        add_executable(${T_NAME} ${CMAKE_BINARY_DIR}/tervox_unwritten_test.cpp)
        return()
      endif()
    endforeach()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  tervox_test_program(${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_COST)
    set(T_COST 0)
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}" COST ${T_COST})
endfunction()

# tervox_fuzz(NAME name SOURCES ... LIBS ... [MAX_LEN bytes] [DICT file])
# A libFuzzer target of one reader of outside input, with its seed corpus in
# the folder fuzz/seeds/<name> beside the calling CMakeLists. The targets are
# built by clang in a tree of their own (TERVOX_FUZZ); every other build
# registers the ctest test that runs the target for a short time (label fuzz,
# TERVOX_FUZZ_SECONDS, 20 by default) after the test tervox_fuzz_build has
# built that tree. scripts/fuzz runs them for longer.
if(TERVOX_FUZZ)
  add_custom_target(tervox_fuzzers)
else()
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz-targets.txt "")
endif()
function(tervox_fuzz)
  cmake_parse_arguments(F "" "NAME;MAX_LEN;DICT" "SOURCES;LIBS" ${ARGN})
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/${F_NAME})
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 4096)
  endif()
  if(NOT F_DICT)
    set(F_DICT "-")
  endif()
  if(TERVOX_FUZZ)
    add_executable(${F_NAME} ${F_SOURCES})
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} tervox_fuzz_support)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
    add_dependencies(tervox_fuzzers ${F_NAME})
  else()
    set(args ${F_NAME} ${seeds} ${F_MAX_LEN} ${F_DICT})
    add_test(NAME ${F_NAME} COMMAND ${PROJECT_SOURCE_DIR}/testing/fuzz/run-fuzz run ${CMAKE_BINARY_DIR}/fuzz ${args})
    set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 900 FIXTURES_REQUIRED tervox_fuzz_build)
    string(REPLACE ";" " " line "${args}")
    file(APPEND ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${line}\n")
  endif()
endfunction()
