# Stand-ins for the HIP runtime library, opened by path in the runtime layer's tests.
add_library(xk_fake_hip SHARED ${CMAKE_SOURCE_DIR}/tests/hal/runtime/fake_hip/fake_hip.cpp)
target_include_directories(xk_fake_hip PRIVATE ${CMAKE_SOURCE_DIR})
add_library(xk_fake_hip_incomplete SHARED ${CMAKE_SOURCE_DIR}/tests/hal/runtime/fake_hip/fake_hip.cpp)
target_include_directories(xk_fake_hip_incomplete PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(xk_fake_hip_incomplete PRIVATE FAKE_HIP_WITHOUT_MALLOC)
xk_test_code(xk_fake_hip)
xk_test_code(xk_fake_hip_incomplete)
add_dependencies(xk_tests xk_fake_hip xk_fake_hip_incomplete)
xk_test_paths(
  XK_FAKE_HIP_LIBRARY "$<TARGET_FILE:xk_fake_hip>"
  XK_FAKE_HIP_INCOMPLETE_LIBRARY "$<TARGET_FILE:xk_fake_hip_incomplete>")
