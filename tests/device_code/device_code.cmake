# The device-code test: checks the machine code of the built kernels against kernel_rules.py; the
# planted kernels show that each rule can fail. The build disassembles each device-code library
# with cuobjdump into a listing beside it (<library>.sass.json, cmake/sass_listing.py), again only
# when the library changes, and the test reads the listings.
if(XK_HAVE_CUDA)
  xk_cuda_library(xk_planted_device_code ${CMAKE_CURRENT_LIST_DIR}/planted_kernels.cu)
  set(_xk_device_listings)
  set(_xk_planted_listing)
  if(XK_CUOBJDUMP)
    foreach(t xk_planted_device_code ${XK_CUDA_TARGETS_xk_cuda} ${XK_CUDA_TARGETS_xk_test_cuda})
      set(_listing ${CMAKE_CURRENT_BINARY_DIR}/device_code/${t}.sass.json)
      add_custom_command(OUTPUT ${_listing}
                         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/sass_listing.py ${_listing}
                                 ${XK_CUOBJDUMP} $<TARGET_FILE:${t}>
                         DEPENDS ${t} ${XK_CUOBJDUMP} ${CMAKE_SOURCE_DIR}/cmake/sass_listing.py
                         COMMENT "Disassembling ${t}"
                         VERBATIM)
      if(t STREQUAL xk_planted_device_code)
        set(_xk_planted_listing ${_listing})
      else()
        list(APPEND _xk_device_listings ${_listing})
      endif()
    endforeach()
    file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/device_code)
    add_custom_target(xk_device_code_listings ALL DEPENDS ${_xk_planted_listing} ${_xk_device_listings})
  endif()
  add_test(NAME DeviceCode.KernelRules
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/device_code_test.py "${XK_CUOBJDUMP}"
                   ${XK_KERNEL_DIGESTS_H} "${_xk_planted_listing}" ${_xk_device_listings})
  set_tests_properties(DeviceCode.KernelRules PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)
endif()
