# Stand-ins for the NVIDIA management library, each in its own directory under the soname the
# program loads, so a child process can find one through LD_LIBRARY_PATH and a test process can load
# one by absolute path. The tests learn the paths through xk_test_paths().
# The NVAPI half is the same in every variant: compiled once.
add_library(xk_fake_nvapi OBJECT ${CMAKE_SOURCE_DIR}/tests/hal/telemetry/fake_nvapi.cpp)
target_include_directories(xk_fake_nvapi PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(xk_fake_nvapi PRIVATE nlohmann_json::nlohmann_json)
xk_test_code(xk_fake_nvapi)
function(xk_fake_nvml target dir)
  add_library(${target} SHARED ${CMAKE_SOURCE_DIR}/tests/hal/telemetry/fake_nvml.cpp $<TARGET_OBJECTS:xk_fake_nvapi>)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json)
  target_compile_definitions(${target} PRIVATE ${ARGN})
  xk_test_code(${target})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME nvidia-ml SUFFIX ".so.1" NO_SONAME ON
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/${dir})
  add_dependencies(xk_tests ${target})
endfunction()

xk_fake_nvml(xk_fake_nvml fake_nvml)
xk_fake_nvml(xk_fake_nvml_legacy fake_nvml_legacy FAKE_NVML_LEGACY)
xk_fake_nvml(xk_fake_nvml_no_name fake_nvml_no_name FAKE_NVML_NO_NAME)

xk_test_paths(
  XK_FAKE_NVML "$<TARGET_FILE:xk_fake_nvml>"
  XK_FAKE_NVML_LEGACY "$<TARGET_FILE:xk_fake_nvml_legacy>"
  XK_FAKE_NVML_NO_NAME "$<TARGET_FILE:xk_fake_nvml_no_name>")
