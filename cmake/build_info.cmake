# Run at every build (cmake -P): writes the build facts shown by --version, touching the header
# only when its content changed (a new commit, a modified tree, a new minute).
# Inputs: SOURCE_DIR, INPUT (the .h.in template), OUTPUT, XK_VERSION, XK_CUDA_ARCH_TEXT,
# XK_HIP_ARCH_TEXT.
execute_process(COMMAND git rev-parse --short HEAD
                WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE XK_GIT_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                RESULT_VARIABLE git_failed)
set(XK_GIT_SUFFIX "")
if(git_failed OR NOT XK_GIT_COMMIT)
  set(XK_GIT_COMMIT "unknown")
else()
  execute_process(COMMAND git status --porcelain --untracked-files=no
                  WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(dirty)
    set(XK_GIT_SUFFIX "-dirty")
  endif()
endif()
string(TIMESTAMP XK_BUILD_TIME "%Y-%m-%dT%H:%MZ" UTC)
configure_file(${INPUT} ${OUTPUT}.new @ONLY)
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
