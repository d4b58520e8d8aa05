# Stand-ins for the collective library, opened by path in the loader's tests.
add_library(xk_fake_nccl_no_version SHARED ${CMAKE_SOURCE_DIR}/tests/hal/runtime/fake_nccl/fake_nccl.cpp)
target_compile_definitions(xk_fake_nccl_no_version PRIVATE FAKE_NCCL_WITHOUT_VERSION)
add_library(xk_fake_nccl_no_allreduce SHARED ${CMAKE_SOURCE_DIR}/tests/hal/runtime/fake_nccl/fake_nccl.cpp)
target_compile_definitions(xk_fake_nccl_no_allreduce PRIVATE FAKE_NCCL_WITHOUT_ALLREDUCE)
xk_test_code(xk_fake_nccl_no_version)
xk_test_code(xk_fake_nccl_no_allreduce)
add_dependencies(xk_tests xk_fake_nccl_no_version xk_fake_nccl_no_allreduce)
xk_test_paths(
  XK_FAKE_NCCL_NO_VERSION "$<TARGET_FILE:xk_fake_nccl_no_version>"
  XK_FAKE_NCCL_NO_ALLREDUCE "$<TARGET_FILE:xk_fake_nccl_no_allreduce>")
