# Shared helpers for the folders' CMake files.

# kz_add_tests(<folder-name> LIBS <libs...>)
# Builds every tests/*.cpp of the calling folder into one test binary
# <folder-name>_tests and registers its cases with CTest.
function(kz_add_tests name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT test_sources)
    return()
  endif()
  add_executable(${name}_tests ${test_sources})
  target_link_libraries(${name}_tests PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name}_tests PRIVATE
    KZ_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests"
    KZ_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
    KZ_REPO_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name}_tests
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 600 ENVIRONMENT "KZ_TESTING=1")
endfunction()
