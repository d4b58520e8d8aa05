// Facts about this build: version, source revision, build time, device-code architectures.
#pragma once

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
// The AMD targets of the embedded code objects ("gfx1010 gfx1030 ..."); empty when the build had
// no HIP compiler and carries no AMD device code.
const char* hipArchitectures();

}  // namespace xk
