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

# tervox_test(NAME name SOURCES ... LIBS ... [LABELS ...])
# One GoogleTest executable; each test case becomes a ctest test.
include(GoogleTest)
# A shared working build may set TERVOX_SKIP_UNWRITTEN_TESTS (never set in CI)
# so that a test whose sources are still being written is left out instead of
# failing the configure step for every other target.
option(TERVOX_SKIP_UNWRITTEN_TESTS "Leave out test executables whose sources do not exist yet" OFF)
function(tervox_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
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
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()
