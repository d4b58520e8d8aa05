# The Vulkan shaders (the graphics burn's, the ray-query check's, the determinism scan's): GLSL 4.60
# compiled by glslc to SPIR-V 1.5 for Vulkan 1.2, each module checked by spirv-val, then carried in the
# program as word arrays (generated/gfx_shader_words.cpp), looked up by module name
# (modules/graphics/gfx_shaders.h).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(XK_GLSLC glslc REQUIRED)
find_program(XK_SPIRV_VAL spirv-val REQUIRED)
set(XK_GFX_SHADER_DIR ${CMAKE_SOURCE_DIR}/modules/graphics/shaders)
set(XK_GFX_SPV_DIR ${CMAKE_BINARY_DIR}/generated/gfx_spv)
file(GLOB XK_GFX_SHADER_INCLUDES CONFIGURE_DEPENDS ${XK_GFX_SHADER_DIR}/*.glsl)

# Module name, source, stage, defines (separated by ',').
set(XK_GFX_SHADER_MODULES
  "triangle.vert|triangle.vert|vert|"
  "triangle.frag|triangle.frag|frag|"
  "electrons.vert|electrons.vert|vert|"
  "electrons.frag|electrons.frag|frag|"
  "ember.vert|electrons.vert|vert|EMBER"
  "ember_sm.frag|ember.frag|frag|SM_ID"
  "ember.frag|ember.frag|frag|"
  "knot.vert|knot.vert|vert|"
  "knot_furtorus.vert|knot.vert|vert|FUR_TORUS"
  "knot.frag|knot.frag|frag|"
  "raymarch.vert|layers.vert|vert|RAYMARCH"
  "raymarch.frag|raymarch.frag|frag|"
  "furgrid.vert|layers.vert|vert|"
  "furgrid_grid.vert|layers.vert|vert|GRID"
  "furgrid_wide.vert|layers.vert|vert|WIDE"
  "furgrid.frag|furgrid.frag|frag|"
  "furgrid_stream.frag|furgrid.frag|frag|STREAM"
  "furgrid_miss.frag|furgrid.frag|frag|MISS"
  "furgrid_wide.frag|furgrid.frag|frag|WIDE"
  "furgrid_ilp.frag|furgrid.frag|frag|ILP"
  "furgrid_tap.frag|furgrid.frag|frag|TAP"
  "furgrid_trans.frag|furgrid.frag|frag|TRANS"
  "stream.vert|stream.vert|vert|"
  "stream.frag|stream.frag|frag|"
  "chase.comp|chase.comp|comp|"
  "ray_query.comp|ray_query.comp|comp|"
  "scan_shadow.vert|scan_shadow.vert|vert|"
  "scan.vert|scan.vert|vert|"
  "scan.frag|scan.frag|frag|"
  "scan_post.comp|scan_post.comp|comp|"
  "scan_fold.comp|scan_fold.comp|comp|"
)

set(XK_GFX_SPV_FILES)
set(XK_GFX_SPV_ARGS)
foreach(entry ${XK_GFX_SHADER_MODULES})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 module)
  list(GET parts 1 source)
  list(GET parts 2 stage)
  list(GET parts 3 defines)
  set(define_args)
  if(defines)
    string(REPLACE "," ";" define_list "${defines}")
    foreach(d ${define_list})
      list(APPEND define_args -D${d})
    endforeach()
  endif()
  set(spv ${XK_GFX_SPV_DIR}/${module}.spv)
  add_custom_command(OUTPUT ${spv}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${XK_GFX_SPV_DIR}
                     COMMAND ${XK_GLSLC} -fshader-stage=${stage} --target-env=vulkan1.2 --target-spv=spv1.5 -O
                             ${define_args} -I ${XK_GFX_SHADER_DIR} ${XK_GFX_SHADER_DIR}/${source} -o ${spv}
                     COMMAND ${XK_SPIRV_VAL} --target-env vulkan1.2 ${spv}
                     DEPENDS ${XK_GFX_SHADER_DIR}/${source} ${XK_GFX_SHADER_INCLUDES}
                     COMMENT "Shader ${module}")
  list(APPEND XK_GFX_SPV_FILES ${spv})
  list(APPEND XK_GFX_SPV_ARGS "${module}=${spv}")
endforeach()
set(XK_GFX_SHADER_WORDS_CPP ${CMAKE_BINARY_DIR}/generated/gfx_shader_words.cpp)
add_custom_command(OUTPUT ${XK_GFX_SHADER_WORDS_CPP}
                   COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/spirv_words.py ${XK_GFX_SHADER_WORDS_CPP}
                           ${XK_GFX_SPV_ARGS}
                   DEPENDS ${CMAKE_SOURCE_DIR}/cmake/spirv_words.py ${XK_GFX_SPV_FILES}
                   COMMENT "Shader words")
list(APPEND XK_LIB_SOURCES ${XK_GFX_SHADER_WORDS_CPP})
