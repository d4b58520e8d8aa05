#include "core/build_facts.h"

#include <iterator>

#include "build_info.h"
#include "cuda_architectures.h"
#include "kernel_digests.h"

namespace xk {

const char* buildVersion() { return XK_VERSION; }
const char* buildCommit() { return XK_GIT_COMMIT; }
const char* buildCommitSuffix() { return XK_GIT_SUFFIX; }
const char* buildTime() { return XK_BUILD_TIME; }
const char* cudaArchitectures() { return XK_CUDA_ARCHS; }
const char* defaultCudaArchitectures() { return XK_CUDA_ARCHS_DEFAULT; }

const char* cudaSpecificArchitectures(std::string_view suffix) {
  struct Entry {
    const char* suffix;
    const char* archs;
  };
  static constexpr Entry kSpecific[] = {XK_CUDA_SPECIFIC_ARCHS};
  for (const Entry& e : kSpecific) {
    if (suffix == e.suffix) return e.archs;
  }
  return "";
}

namespace {
constexpr KernelDigest kDigests[] = {XK_KERNEL_DIGESTS{nullptr, nullptr, nullptr, nullptr}};
}  // namespace

std::span<const KernelDigest> kernelDigests() { return {kDigests, std::size(kDigests) - 1}; }
const char* kernelDigestsNote() { return XK_KERNEL_DIGESTS_NOTE; }
const char* hipArchitectures() { return XK_HIP_ARCHS; }

}  // namespace xk
