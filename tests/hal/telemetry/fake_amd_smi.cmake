# Stand-ins for the AMD system-management library, each in its own directory under the soname the
# program loads, so a child process can find one through LD_LIBRARY_PATH and a test process can load
# one by absolute path. The tests learn the paths through xk_test_paths().
# The stand-in is compiled once; a variant is the same code linked with a version script that keeps
# the entry points it lacks out of its exports.
add_library(xk_fake_amd_smi_code OBJECT ${CMAKE_SOURCE_DIR}/tests/hal/telemetry/fake_amd_smi/fake_amd_smi.cpp)
target_include_directories(xk_fake_amd_smi_code PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(xk_fake_amd_smi_code PRIVATE nlohmann_json::nlohmann_json)
xk_test_code(xk_fake_amd_smi_code)
# xk_fake_amd_smi(<target> <dir> [HIDE <entry point>...]): a variant exporting all but the entry points named.
function(xk_fake_amd_smi target dir)
  cmake_parse_arguments(ARG "" "" "HIDE" ${ARGN})
  add_library(${target} SHARED $<TARGET_OBJECTS:xk_fake_amd_smi_code>)
  target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json)
  if(ARG_HIDE)
    set(exports ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports)
    list(JOIN ARG_HIDE "; " hidden)
    file(CONFIGURE OUTPUT ${exports} CONTENT "{ global: *; local: ${hidden}; };\n")
    target_link_options(${target} PRIVATE "LINKER:--version-script=${exports}")
    set_target_properties(${target} PROPERTIES LINK_DEPENDS ${exports})
  endif()
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME amd_smi NO_SONAME ON
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/${dir})
  add_dependencies(xk_tests ${target})
endfunction()

# The entry points beside the four the loader requires (init, shut-down, the socket and processor
# handles).
set(xk_amd_smi_optional_names
    amdsmi_get_gpu_asic_info amdsmi_get_gpu_board_info amdsmi_get_gpu_device_uuid
    amdsmi_get_gpu_bdf_id amdsmi_get_gpu_vram_info amdsmi_get_gpu_driver_info
    amdsmi_get_temp_metric amdsmi_get_power_info amdsmi_get_power_cap_info
    amdsmi_get_clock_info amdsmi_get_gpu_activity amdsmi_get_gpu_fan_rpms
    amdsmi_get_gpu_total_ecc_count amdsmi_get_gpu_ecc_enabled amdsmi_get_gpu_bad_page_threshold
    amdsmi_get_gpu_virtualization_mode amdsmi_get_pcie_info)
xk_fake_amd_smi(xk_fake_amd_smi fake_amd_smi)
xk_fake_amd_smi(xk_fake_amd_smi_required_only fake_amd_smi_required_only HIDE ${xk_amd_smi_optional_names})
xk_fake_amd_smi(xk_fake_amd_smi_no_init fake_amd_smi_no_init HIDE amdsmi_init)

xk_test_paths(
  XK_FAKE_AMDSMI "$<TARGET_FILE:xk_fake_amd_smi>"
  XK_FAKE_AMDSMI_REQUIRED_ONLY "$<TARGET_FILE:xk_fake_amd_smi_required_only>"
  XK_FAKE_AMDSMI_NO_INIT "$<TARGET_FILE:xk_fake_amd_smi_no_init>")
