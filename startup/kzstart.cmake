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

kz_add_tests(kzstart DIR ${CMAKE_CURRENT_LIST_DIR}/tests/kzstart LIBS kzstartform qohostsrv Qt6::Test)
if(TARGET kzstart_tests)
  # The end-to-end run starts the real programs.
  add_dependencies(kzstart_tests kzstart kzecho kzonline qoserver qoonline kzinit vmodem)
endif()
