# Device-code libraries. xk_cuda_library(name sources...) compiles the ordinary .cu sources for the
# build's architectures into `name`, and each architecture-specific source (its name ends in
# _sm90a.cu, _sm100a.cu or _sm120f.cu, see XK_CUDA_SPECIFIC_SUFFIXES) for that suffix's
# architectures alone into `name`_<suffix>, which `name` links. Every device object is compiled
# with --fmad=false, so that a*b+c rounds twice on the card as on the host.
# XK_CUDA_TARGETS_<name> lists the libraries made, for the device-code tools.
#
# With XK_UNITY_BUILD (cmake/unity_build.cmake), the ordinary sources of one library are compiled
# as one translation unit, which includes them (CMake's own unity builds group C and C++ alone).
# Most of a small source's compile is a fixed cost: nvcc's front end parses the source and the
# headers it includes (the standard library's among them) once for each architecture. Four small
# sources compiled as one took 8.5 s of CPU, and 34 s one by one; the program's device code took
# 98 s as one unit, and 160 s as one unit per folder, with the same machine code for every kernel.
# The sources of a library share a translation unit, so two helpers of the same name in unnamed
# namespaces of two of them meet there, as in the C++ unity build. The architecture-specific
# sources are compiled one by one: theirs do meet.
function(_xk_cuda_unity_group name out)
  set(sources ${ARGN})
  list(LENGTH sources n)
  if(NOT XK_UNITY_BUILD OR n LESS 2)
    set(${out} ${sources} PARENT_SCOPE)
    return()
  endif()
  list(SORT sources)
  set(text "// The device code of ${name}, compiled as one translation unit (cmake/cuda_targets.cmake).\n")
  foreach(src ${sources})
    string(APPEND text "#include \"${src}\"\n")
  endforeach()
  set(unity ${CMAKE_CURRENT_BINARY_DIR}/cuda_unity/${name}.cu)
  # Rewritten only when it changes, so that configuring again recompiles nothing.
  file(CONFIGURE OUTPUT ${unity} CONTENT "${text}" @ONLY)
  set(${out} ${unity} PARENT_SCOPE)
endfunction()

function(xk_cuda_library name)
  set(general ${ARGN})
  set(made)
  set(specific_targets)
  foreach(suffix ${XK_CUDA_SPECIFIC_SUFFIXES})
    set(specific ${general})
    list(FILTER specific INCLUDE REGEX "_${suffix}\\.cu$")
    list(FILTER general EXCLUDE REGEX "_${suffix}\\.cu$")
    if(specific)
      add_library(${name}_${suffix} STATIC ${specific})
      set_target_properties(${name}_${suffix} PROPERTIES CUDA_ARCHITECTURES "${XK_CUDA_SPECIFIC_ARCHS_${suffix}}")
      list(APPEND specific_targets ${name}_${suffix})
    endif()
  endforeach()
  if(general)
    _xk_cuda_unity_group(${name} general ${general})
    add_library(${name} STATIC ${general})
  else()
    add_library(${name} INTERFACE)
  endif()
  foreach(t ${name} ${specific_targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    target_include_directories(${t} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_compile_options(${t} PRIVATE $<$<COMPILE_LANGUAGE:CUDA>:--fmad=false>)
    list(APPEND made ${t})
  endforeach()
  if(specific_targets)
    target_link_libraries(${name} INTERFACE ${specific_targets})
  endif()
  set(XK_CUDA_TARGETS_${name} ${made} PARENT_SCOPE)
endfunction()
