# The device-code test: reads the machine code of the built kernels with cuobjdump and checks it
# against kernel_rules.py; the planted kernels show that each rule can fail.
if(XK_HAVE_CUDA)
  xk_cuda_library(xk_planted_device_code ${CMAKE_CURRENT_LIST_DIR}/planted_kernels.cu)
  set(_xk_device_objects)
  foreach(t ${XK_CUDA_TARGETS_xk_cuda} ${XK_CUDA_TARGETS_xk_test_cuda})
    list(APPEND _xk_device_objects $<TARGET_FILE:${t}>)
  endforeach()
  add_test(NAME DeviceCode.KernelRules
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/device_code_test.py "${XK_CUOBJDUMP}"
                   ${XK_KERNEL_DIGESTS_H} $<TARGET_FILE:xk_planted_device_code> ${_xk_device_objects})
  set_tests_properties(DeviceCode.KernelRules PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)
endif()
