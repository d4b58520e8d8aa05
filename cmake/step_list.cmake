# The list of registered steps, collected from the steps' own folders when the build is configured:
# every modules/<family>/*_step.cpp defines its steps' descriptors, each as a function
# `const StepSpec& <name>Step() {` whose descriptor gives `.id = StepId::<id>,`. The list is
# generated/step_list.inc, one `XK_STEP(<id>, <function>)` per step in the order of the files'
# paths; core/step_spec.h makes `StepId` of it and modules/module_registry.cpp the registry. A new
# step's folder is all a new step needs: no list elsewhere names it.
file(GLOB_RECURSE XK_STEP_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/modules/*_step.cpp)
list(SORT XK_STEP_FILES)
# An edit of a descriptor's id or function configures the build again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${XK_STEP_FILES})
set(_xk_step_list "// Generated from modules/*/*_step.cpp by cmake/step_list.cmake: do not edit.\n")
set(_xk_step_ids)
foreach(file ${XK_STEP_FILES})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${file})
  file(STRINGS ${file} lines REGEX "^const StepSpec& [A-Za-z0-9_]+\\(\\) {|\\.id = StepId::[a-z0-9_]+,")
  set(function "")
  foreach(line ${lines})
    if(line MATCHES "^const StepSpec& ([A-Za-z0-9_]+)\\(\\) {")
      if(function)
        message(FATAL_ERROR "${rel}: the descriptor ${function}() gives no `.id = StepId::<id>,`")
      endif()
      set(function ${CMAKE_MATCH_1})
    elseif(line MATCHES "\\.id = StepId::([a-z0-9_]+),")
      if(NOT function)
        message(FATAL_ERROR "${rel}: `.id = StepId::${CMAKE_MATCH_1}` outside a `const StepSpec& <name>() {`")
      endif()
      if(CMAKE_MATCH_1 IN_LIST _xk_step_ids)
        message(FATAL_ERROR "${rel}: the step id ${CMAKE_MATCH_1} is given twice")
      endif()
      list(APPEND _xk_step_ids ${CMAKE_MATCH_1})
      string(APPEND _xk_step_list "XK_STEP(${CMAKE_MATCH_1}, ${function})  // ${rel}\n")
      set(function "")
    endif()
  endforeach()
  if(function)
    message(FATAL_ERROR "${rel}: the descriptor ${function}() gives no `.id = StepId::<id>,`")
  endif()
endforeach()
# Written only when it changed, so a configure run rebuilds nothing that reads it.
file(WRITE ${CMAKE_BINARY_DIR}/generated/step_list.inc.new "${_xk_step_list}")
configure_file(${CMAKE_BINARY_DIR}/generated/step_list.inc.new ${CMAKE_BINARY_DIR}/generated/step_list.inc COPYONLY)
