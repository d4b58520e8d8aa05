# Stand-ins for the AMD system-management library, each in its own directory under the soname the
# program loads, so a child process can find one through LD_LIBRARY_PATH and a test process can load
# one by absolute path. The tests learn the paths through xk_test_paths().
function(xk_fake_amd_smi target dir)
  add_library(${target} SHARED ${CMAKE_SOURCE_DIR}/tests/hal/telemetry/fake_amd_smi/fake_amd_smi.cpp)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json)
  target_compile_definitions(${target} PRIVATE ${ARGN})
  xk_test_code(${target})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME amd_smi NO_SONAME ON
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/${dir})
  add_dependencies(xk_tests ${target})
endfunction()

xk_fake_amd_smi(xk_fake_amd_smi fake_amd_smi)
xk_fake_amd_smi(xk_fake_amd_smi_required_only fake_amd_smi_required_only FAKE_AMDSMI_REQUIRED_ONLY)
xk_fake_amd_smi(xk_fake_amd_smi_no_init fake_amd_smi_no_init FAKE_AMDSMI_NO_INIT)

xk_test_paths(
  XK_FAKE_AMDSMI "$<TARGET_FILE:xk_fake_amd_smi>"
  XK_FAKE_AMDSMI_REQUIRED_ONLY "$<TARGET_FILE:xk_fake_amd_smi_required_only>"
  XK_FAKE_AMDSMI_NO_INIT "$<TARGET_FILE:xk_fake_amd_smi_no_init>")
