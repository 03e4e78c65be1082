# kzstart: what it decides (kzstartrun, no Qt), its windows (kzstartform) and
# the program.
add_library(kzstartrun STATIC ${CMAKE_CURRENT_LIST_DIR}/kzstartrun.cpp)
target_include_directories(kzstartrun PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(kzstartrun PUBLIC kzcommon kzplatform)

find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Test)
add_library(kzstartform STATIC ${CMAKE_CURRENT_LIST_DIR}/kzstartform.cpp)
set_target_properties(kzstartform PROPERTIES AUTOMOC ON)
target_include_directories(kzstartform PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(kzstartform PUBLIC kzstartrun kzgui)

add_executable(kzstart ${CMAKE_CURRENT_LIST_DIR}/kzstart.cpp)
target_link_libraries(kzstart PRIVATE kzstartform kzstartup qosrv)

kz_add_tests(kzstart DIR ${CMAKE_CURRENT_LIST_DIR}/tests/kzstart LIBS kzstartform Qt6::Test)

# The end-to-end run starts the real programs, and kzstart rightly starts none
# that this user runs already: it runs alone, never beside another test.
add_executable(kzstart_e2e_tests ${CMAKE_CURRENT_LIST_DIR}/tests/kzstart_e2e/kzstart_e2e_test.cpp)
target_include_directories(kzstart_e2e_tests PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(kzstart_e2e_tests PRIVATE kzstartrun qohostsrv qosrv GTest::gtest GTest::gtest_main
                      Threads::Threads)
target_compile_definitions(kzstart_e2e_tests PRIVATE KZ_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
                           KZ_REPO_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(kzstart_e2e_tests kzstart kzcmd kzecho kzonline kzdlgs qoserver qoonline kzinit vmodem)
gtest_discover_tests(kzstart_e2e_tests DISCOVERY_TIMEOUT 120
                     PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE ENVIRONMENT "KZ_TESTING=1")
kz_install(PROGRAMS kzstart)
