# Shared helpers for the folders' CMake files.

# kz_add_tests(<name> [DIR <tests-dir>] LIBS <libs...>)
# Builds every *.cpp of the tests directory (default: the calling folder's tests/)
# into one test binary <name>_tests and registers its cases with CTest. Each
# tests/helpers/*.cpp becomes a small program <name>_helper_<stem> in the bin
# directory, for tests that need a second process; tests find it under KZ_BIN_DIR.
function(kz_add_tests name)
  cmake_parse_arguments(ARG "" "DIR" "LIBS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(NOT test_sources)
    return()
  endif()
  file(GLOB helper_sources CONFIGURE_DEPENDS ${ARG_DIR}/helpers/*.cpp)
  set(helpers)
  foreach(src ${helper_sources})
    get_filename_component(stem ${src} NAME_WE)
    add_executable(${name}_helper_${stem} ${src})
    target_link_libraries(${name}_helper_${stem} PRIVATE ${ARG_LIBS} Threads::Threads)
    target_include_directories(${name}_helper_${stem} PRIVATE ${CMAKE_SOURCE_DIR})
    list(APPEND helpers ${name}_helper_${stem})
  endforeach()
  add_executable(${name}_tests ${test_sources})
  # Test code gets line tables only (a failure's backtrace names file and
  # line): the variable tracking of full -g at -O2 is the largest part of
  # compiling these long files of macro-built test bodies.
  set(test_debug_info $<$<CONFIG:RelWithDebInfo>:-g1>)
  target_compile_options(${name}_tests PRIVATE ${test_debug_info})
  if(helpers)
    set_property(TARGET ${helpers} APPEND PROPERTY COMPILE_OPTIONS ${test_debug_info})
  endif()
  target_include_directories(${name}_tests PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name}_tests PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(helpers)
    add_dependencies(${name}_tests ${helpers})
  endif()
  target_compile_definitions(${name}_tests PRIVATE
    KZ_TEST_SOURCE_DIR="${ARG_DIR}"
    KZ_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
    KZ_REPO_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name}_tests
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 600 ENVIRONMENT "KZ_TESTING=1")
endfunction()

# kz_embed_version_note()
# Adds the version record (cmake/kzversion_note.c, an ELF note) to every program and
# shared library defined so far; the top-level CMakeLists calls it after all folders.
function(kz_embed_version_note)
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "EXECUTABLE" OR type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
        target_sources(${t} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/kzversion_note.c)
      endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
  endwhile()
endfunction()

# kz_install(PROGRAMS <targets...> LIBRARIES <targets...>)
# What `cmake --install build --prefix DIR` puts in place: programs in DIR/bin,
# the suite's shared libraries (linked and bound by name) in DIR/lib. Both find
# the libraries through the run path $ORIGIN/../lib, and at run time an
# installed program takes DIR/lib as its library directory and DIR/share/kz for
# its help pages and texts (platform/names: InstalledShareDir). Test programs,
# helpers and benchmarks are never installed. The target kz_installed builds
# exactly what the install takes, without the tests.
function(kz_install)
  cmake_parse_arguments(ARG "" "" "PROGRAMS;LIBRARIES" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY KZ_INSTALLED_TARGETS ${ARG_PROGRAMS} ${ARG_LIBRARIES})
  foreach(t ${ARG_PROGRAMS})
    install(TARGETS ${t} RUNTIME DESTINATION bin)
  endforeach()
  foreach(t ${ARG_LIBRARIES})
    install(TARGETS ${t} LIBRARY DESTINATION lib)
  endforeach()
endfunction()
