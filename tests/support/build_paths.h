// What differs between the builds the test code is linked into: where each build put the program
// and the test fixtures, and whether its library runs under a sanitizer.
//
// Most of the test code is compiled once, by the release build, and the sanitized build links the
// same objects (tests/CMakeLists.txt), so none of it may take these as compile definitions: it
// reads them here, from the one source every build generates for itself (build_paths.cpp).
#pragma once

namespace xk::test {

// The path this build gave `name` (one of the names below). A name the build does not know ends
// the test process with a message naming it.
const char* builtPath(const char* name);

// True when the library and the program of this build run under AddressSanitizer (the sanitized
// build), whatever the test code itself was compiled with.
bool libraryUnderAddressSanitizer();
// True when they run under ThreadSanitizer (scripts/test --tsan).
bool libraryUnderThreadSanitizer();

}  // namespace xk::test

// The program itself.
#define XK_TEST_BINARY (::xk::test::builtPath("XK_TEST_BINARY"))
// Fixture programs.
#define XK_JUDGE_FIXTURE_BINARY (::xk::test::builtPath("XK_JUDGE_FIXTURE_BINARY"))
#define XK_PDF_SAMPLE (::xk::test::builtPath("XK_PDF_SAMPLE"))
// Stand-ins for vendor libraries.
#define XK_FAKE_NVML (::xk::test::builtPath("XK_FAKE_NVML"))
// Only in a build with the toolkit's profiler headers (counterSessionBuilt()).
#define XK_FAKE_CUPTI (::xk::test::builtPath("XK_FAKE_CUPTI"))
#define XK_FAKE_CUPTI_DIR (::xk::test::builtPath("XK_FAKE_CUPTI_DIR"))
#define XK_FAKE_NVML_LEGACY (::xk::test::builtPath("XK_FAKE_NVML_LEGACY"))
#define XK_FAKE_NVML_NO_NAME (::xk::test::builtPath("XK_FAKE_NVML_NO_NAME"))
#define XK_FAKE_AMDSMI (::xk::test::builtPath("XK_FAKE_AMDSMI"))
#define XK_FAKE_AMDSMI_REQUIRED_ONLY (::xk::test::builtPath("XK_FAKE_AMDSMI_REQUIRED_ONLY"))
#define XK_FAKE_AMDSMI_NO_INIT (::xk::test::builtPath("XK_FAKE_AMDSMI_NO_INIT"))
#define XK_FAKE_HIP_LIBRARY (::xk::test::builtPath("XK_FAKE_HIP_LIBRARY"))
#define XK_FAKE_HIP_INCOMPLETE_LIBRARY (::xk::test::builtPath("XK_FAKE_HIP_INCOMPLETE_LIBRARY"))
#define XK_FAKE_NCCL_NO_VERSION (::xk::test::builtPath("XK_FAKE_NCCL_NO_VERSION"))
#define XK_FAKE_NCCL_NO_ALLREDUCE (::xk::test::builtPath("XK_FAKE_NCCL_NO_ALLREDUCE"))
#define XK_FAKE_RENDERDOC (::xk::test::builtPath("XK_FAKE_RENDERDOC"))
