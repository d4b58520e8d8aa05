# Unity builds: a target's C++ sources are compiled a few at a time, each group one translation unit
# that includes its sources. The headers they share (the standard library, nlohmann-json,
# googletest, the project's own) are then parsed, and their templates instantiated and optimised,
# once per group instead of once per source: well under half the compile time of the one-by-one
# build.
#
# A group holds sources of one folder: a folder of n sources has the least power of two of groups
# that is at least n / XK_UNITY_GROUP_SIZE, and the group of a source follows from its file name
# alone (a hash, modulo the number of groups). Adding a source never moves another one, except
# when the folder's number of groups doubles, which splits every group in two: sources that met
# before may part, but no two sources that were apart ever meet.
#
# Sources of one group share one translation unit, so two helpers of the same name in unnamed
# namespaces (or two `static` ones) in two sources of a folder may meet, and the compiler then says
# "redefinition of ..." or "... is ambiguous". Rename one of them, or name its source in the ALONE
# list of the target's xk_unity_build() call: that source is compiled on its own.
# -DXK_UNITY_BUILD=OFF compiles every source on its own.
option(XK_UNITY_BUILD "Compile the C++ sources of a folder in groups (unity build)" ON)
set(XK_UNITY_GROUP_SIZE 12)

# xk_unity_build(<target> [GROUP_SIZE <n>] [FOLDER_DEPTH <d>] [ALONE <source>...]): groups the
# target's .cpp sources under the source tree by folder, n of them or fewer to a group
# (XK_UNITY_GROUP_SIZE unless given); the ALONE sources (paths relative to the source tree) and
# generated sources are compiled on their own. With FOLDER_DEPTH, a folder d levels below the
# source tree's top holds its subfolders' sources too: the groups of a few small sibling folders
# become one (xk_folder_compile_options() then does not apply to the target).
function(xk_unity_build target)
  cmake_parse_arguments(ARG "" "GROUP_SIZE;FOLDER_DEPTH" "ALONE" ${ARGN})
  if(NOT XK_UNITY_BUILD)
    return()
  endif()
  if(NOT ARG_GROUP_SIZE)
    set(ARG_GROUP_SIZE ${XK_UNITY_GROUP_SIZE})
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  get_target_property(sources ${target} SOURCES)
  # The sources to group, with their folders.
  set(grouped)
  set(dirs)
  foreach(src ${sources})
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE abs)
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${abs}" NORMALIZE in_tree)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${abs}" NORMALIZE in_build)
    if(NOT in_tree OR in_build)
      continue()
    endif()
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    if(rel IN_LIST ARG_ALONE)
      continue()
    endif()
    get_filename_component(dir ${rel} DIRECTORY)
    if(ARG_FOLDER_DEPTH)
      string(REPLACE "/" ";" parts "${dir}")
      list(LENGTH parts depth)
      if(depth GREATER ARG_FOLDER_DEPTH)
        list(SUBLIST parts 0 ${ARG_FOLDER_DEPTH} parts)
        list(JOIN parts "/" dir)
      endif()
    endif()
    string(MAKE_C_IDENTIFIER "${dir}" dir_id)
    list(APPEND grouped ${src})
    list(APPEND dirs ${dir_id})
    if(NOT DEFINED count_${dir_id})
      set(count_${dir_id} 0)
    endif()
    math(EXPR count_${dir_id} "${count_${dir_id}} + 1")
  endforeach()
  foreach(src dir_id IN ZIP_LISTS grouped dirs)
    set(groups 1)
    set(capacity ${ARG_GROUP_SIZE})
    while(capacity LESS count_${dir_id})
      math(EXPR groups "${groups} * 2")
      math(EXPR capacity "${groups} * ${ARG_GROUP_SIZE}")
    endwhile()
    get_filename_component(name ${src} NAME)
    string(MD5 hash "${name}")
    string(SUBSTRING ${hash} 0 6 hash)
    math(EXPR group "0x${hash} % ${groups}")
    set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${dir_id}_${group})
  endforeach()
endfunction()

# xk_folder_compile_options(<target> FOLDERS <folder>... [EXCEPT <folder>...] OPTIONS <option>...):
# compiles the target's sources under the folders (paths relative to the source tree, each with its
# subfolders), but for those under the EXCEPT folders, with the options too. In the unity build a group holds the sources of one folder, so the options
# go to the group's translation unit (CMake names it unity_<group>_cxx.cxx in the target's Unity
# folder) and to the folder's sources compiled on their own.
function(xk_folder_compile_options target)
  cmake_parse_arguments(ARG "" "" "FOLDERS;EXCEPT;OPTIONS" ${ARGN})
  if(NOT ARG_OPTIONS)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(units)
  foreach(src ${sources})
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE abs)
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${abs}" NORMALIZE in_tree)
    if(NOT in_tree OR NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    set(listed OFF)
    foreach(folder ${ARG_FOLDERS})
      if(rel MATCHES "^${folder}/")
        set(listed ON)
      endif()
    endforeach()
    foreach(folder ${ARG_EXCEPT})
      if(rel MATCHES "^${folder}/")
        set(listed OFF)
      endif()
    endforeach()
    if(NOT listed)
      continue()
    endif()
    get_source_file_property(group ${src} TARGET_DIRECTORY ${target} UNITY_GROUP)
    get_target_property(unity ${target} UNITY_BUILD)
    if(unity AND group)
      list(APPEND units ${binary_dir}/CMakeFiles/${target}.dir/Unity/unity_${group}_cxx.cxx)
    else()
      list(APPEND units ${abs})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES units)
  set_source_files_properties(${units} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS "${ARG_OPTIONS}")
endfunction()
