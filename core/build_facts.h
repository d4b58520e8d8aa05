// Facts about this build: version, source revision, build time, device-code architectures.
#pragma once

#include <span>
#include <string_view>

namespace xk {

// The schema version of the run documents this build writes.
inline constexpr const char* kRunSchemaVersion = "1.66";

const char* buildVersion();      // "0.9.197"
const char* buildCommit();       // short source revision, "unknown" outside a checkout
const char* buildCommitSuffix(); // "-dirty" when built from a modified tree, else ""
const char* buildTime();         // UTC, to the minute: "2026-12-10T17:54Z"
// The CUDA architectures of the compiled NVIDIA device code ("75-real 80-real ..."); empty when
// the build had no CUDA compiler and carries no NVIDIA device code.
const char* cudaArchitectures();
// The architectures a build with a CUDA compiler carries unless configured otherwise.
const char* defaultCudaArchitectures();
// The architectures of an architecture-specific source's device code, by the suffix of its name
// ("sm90a" gives "90a-real"); empty for a suffix the build does not know.
const char* cudaSpecificArchitectures(std::string_view suffix);

// The SHA-256 of one kernel's machine code on one architecture, as this build made it.
struct KernelDigest {
  const char* kernel;  // the function's name without namespaces or parameters: "addKernel"
  const char* symbol;  // its mangled name in the device code
  const char* arch;    // the architecture of the code: "sm_86", "sm_90a", "sm_120f"
  const char* sha256;  // 64 lower-case hexadecimal digits
};
// Every kernel of the program's device code on every architecture it was built for, sorted by
// kernel, architecture and symbol; empty when the build could not read its device code, and
// then `kernelDigestsNote` says why.
std::span<const KernelDigest> kernelDigests();
const char* kernelDigestsNote();
// The AMD targets of the embedded code objects ("gfx1010 gfx1030 ..."); empty when the build had
// no HIP compiler and carries no AMD device code.
const char* hipArchitectures();

}  // namespace xk
