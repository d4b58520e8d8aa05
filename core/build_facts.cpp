#include "core/build_facts.h"

#include "build_info.h"

namespace xk {

const char* buildVersion() { return XK_VERSION; }
const char* buildCommit() { return XK_GIT_COMMIT; }
const char* buildCommitSuffix() { return XK_GIT_SUFFIX; }
const char* buildTime() { return XK_BUILD_TIME; }
const char* cudaArchitectures() { return XK_CUDA_ARCHS; }
const char* hipArchitectures() { return XK_HIP_ARCHS; }

}  // namespace xk
