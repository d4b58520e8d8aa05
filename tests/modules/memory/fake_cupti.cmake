# A stand-in for the range profiler's libraries on the simulated driver, compiled against the
# toolkit's profiler headers: one file under the soname of CUPTI, with the Perf SDK host and
# target libraries' sonames beside it as links to it, so a child process finds all three through
# LD_LIBRARY_PATH and a test process can open it by absolute path.
if(XK_HAVE_CUPTI_PROFILER)
  add_library(xk_fake_cupti SHARED ${CMAKE_SOURCE_DIR}/tests/modules/memory/fake_cupti/fake_cupti.cpp)
  target_include_directories(xk_fake_cupti PRIVATE ${CMAKE_SOURCE_DIR} ${XK_CUPTI_INCLUDE_DIR} ${XK_NVPERF_INCLUDE_DIR}
                             ${XK_CUDA_DRIVER_INCLUDE_DIR})
  target_link_libraries(xk_fake_cupti PRIVATE nlohmann_json::nlohmann_json)
  xk_test_code(xk_fake_cupti)
  set(xk_fake_cupti_dir ${CMAKE_BINARY_DIR}/tests/fake_cupti)
  set_target_properties(xk_fake_cupti PROPERTIES
    OUTPUT_NAME cupti SUFFIX ".so.13" NO_SONAME ON
    LIBRARY_OUTPUT_DIRECTORY ${xk_fake_cupti_dir})
  add_custom_command(TARGET xk_fake_cupti POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink libcupti.so.13 ${xk_fake_cupti_dir}/libnvperf_host.so
    COMMAND ${CMAKE_COMMAND} -E create_symlink libcupti.so.13 ${xk_fake_cupti_dir}/libnvperf_target.so)
  add_dependencies(xk_tests xk_fake_cupti)
  xk_test_paths(XK_FAKE_CUPTI "$<TARGET_FILE:xk_fake_cupti>" XK_FAKE_CUPTI_DIR "${xk_fake_cupti_dir}")
endif()
