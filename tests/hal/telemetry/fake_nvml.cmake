# Stand-ins for the NVIDIA management library, each in its own directory under the soname the
# program loads, so a child process can find one through LD_LIBRARY_PATH and a test process can load
# one by absolute path. The tests learn the paths through xk_test_paths().
# The NVAPI half is the same in every variant: compiled once.
add_library(xk_fake_nvapi OBJECT ${CMAKE_SOURCE_DIR}/tests/hal/telemetry/fake_nvapi.cpp)
target_include_directories(xk_fake_nvapi PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(xk_fake_nvapi PRIVATE nlohmann_json::nlohmann_json)
xk_test_code(xk_fake_nvapi)
# The stand-in is compiled once with every entry point of every variant; a variant is the same code
# linked with a version script that keeps the entry points it lacks out of its exports.
add_library(xk_fake_nvml_code OBJECT ${CMAKE_SOURCE_DIR}/tests/hal/telemetry/fake_nvml.cpp)
target_include_directories(xk_fake_nvml_code PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(xk_fake_nvml_code PRIVATE nlohmann_json::nlohmann_json)
xk_test_code(xk_fake_nvml_code)
# xk_fake_nvml(<target> <dir> HIDE <entry point>...): a variant exporting all but the entry points named.
function(xk_fake_nvml target dir)
  cmake_parse_arguments(ARG "" "" "HIDE" ${ARGN})
  set(exports ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports)
  list(JOIN ARG_HIDE "; " hidden)
  file(CONFIGURE OUTPUT ${exports} CONTENT "{ global: *; local: ${hidden}; };\n")
  add_library(${target} SHARED $<TARGET_OBJECTS:xk_fake_nvml_code> $<TARGET_OBJECTS:xk_fake_nvapi>)
  target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${exports}")
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME nvidia-ml SUFFIX ".so.1" NO_SONAME ON LINK_DEPENDS ${exports}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/${dir})
  add_dependencies(xk_tests ${target})
endfunction()

# The current names of the five entry points renamed over the library's versions, and their older
# names.
set(xk_nvml_current_names nvmlDeviceGetDriverModel_v2 nvmlDeviceGetCurrentClocksEventReasons
    nvmlDeviceGetSupportedClocksEventReasons nvmlDeviceGetComputeRunningProcesses_v3
    nvmlDeviceGetGraphicsRunningProcesses_v3)
set(xk_nvml_older_names nvmlDeviceGetDriverModel nvmlDeviceGetCurrentClocksThrottleReasons
    nvmlDeviceGetSupportedClocksThrottleReasons nvmlDeviceGetComputeRunningProcesses_v2
    nvmlDeviceGetGraphicsRunningProcesses_v2)
# The full library; an older one, with the older names and no serial query; one lacking a core
# entry point.
xk_fake_nvml(xk_fake_nvml fake_nvml HIDE ${xk_nvml_older_names})
xk_fake_nvml(xk_fake_nvml_legacy fake_nvml_legacy HIDE ${xk_nvml_current_names} nvmlDeviceGetSerial)
xk_fake_nvml(xk_fake_nvml_no_name fake_nvml_no_name HIDE ${xk_nvml_older_names} nvmlDeviceGetName)

xk_test_paths(
  XK_FAKE_NVML "$<TARGET_FILE:xk_fake_nvml>"
  XK_FAKE_NVML_LEGACY "$<TARGET_FILE:xk_fake_nvml_legacy>"
  XK_FAKE_NVML_NO_NAME "$<TARGET_FILE:xk_fake_nvml_no_name>")
