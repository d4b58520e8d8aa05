# The layer links refuse a call up the layers: a planted core source that calls a command of the
# cli layer, archived and linked whole with the core layer as xk_layer_links_core links it
# (CMakeLists.txt), does not link. The test builds that link on its own (it is in no build of all)
# and passes only on the linker's refusal of the planted call.
add_library(xk_planted_core_up_call STATIC EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/core_calls_cli.cpp)
target_include_directories(xk_planted_core_up_call PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_features(xk_planted_core_up_call PRIVATE cxx_std_20)
add_executable(xk_layer_links_planted EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/cmake/layer_links_main.cpp)
target_link_libraries(xk_layer_links_planted PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,xk_planted_core_up_call>"
                      "$<LINK_LIBRARY:WHOLE_ARCHIVE,xk_core>")
add_test(NAME LayerLinks.APlantedCallUpTheLayersFailsTheLink
         COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target xk_layer_links_planted)
set_tests_properties(LayerLinks.APlantedCallUpTheLayersFailsTheLink PROPERTIES
                     PASS_REGULAR_EXPRESSION "undefined (reference to|symbol:) .?xk::commandTable\\(\\)"
                     TIMEOUT 600)
