# A stand-in for RenderDoc's library, preloaded into the program by the capture-hook tests. Its file
# name is RenderDoc's own, so the hooks find it among the loaded libraries.
add_library(xk_fake_renderdoc SHARED ${CMAKE_SOURCE_DIR}/tests/modules/graphics/fake_renderdoc/fake_renderdoc.cpp)
target_include_directories(xk_fake_renderdoc PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(xk_fake_renderdoc PROPERTIES OUTPUT_NAME renderdoc LIBRARY_OUTPUT_DIRECTORY
                      ${CMAKE_BINARY_DIR}/tests/fake_renderdoc)
xk_test_code(xk_fake_renderdoc)
add_dependencies(xk_tests xk_fake_renderdoc)
xk_test_paths(XK_FAKE_RENDERDOC "$<TARGET_FILE:xk_fake_renderdoc>")
