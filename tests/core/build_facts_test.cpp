#include "core/build_facts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

namespace xk::build_facts_test {
namespace {

bool lowerHex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The machine-code architectures of an architecture text: "86-real 120 120-virtual" gives sm_86
// and sm_120.
std::set<std::string> machineCodeArchs(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string e; in >> e;) {
    if (e.ends_with("-virtual")) continue;
    out.insert("sm_" + e.substr(0, e.find('-')));
  }
  return out;
}

// The program's kernels each have the digest of their machine code on every architecture this
// build made machine code for, and on no other.
TEST(BuildFacts, EveryKernelHasADigestOfItsMachineCodeOnEveryArchitectureBuilt) {
#ifndef XK_HAVE_CUDA
  EXPECT_TRUE(kernelDigests().empty());
  EXPECT_STREQ(kernelDigestsNote(), "this build carries no NVIDIA device code");
  GTEST_SKIP() << "built without a CUDA compiler";
#endif
  if (kernelDigests().empty()) {
    if (std::getenv("CI")) FAIL() << kernelDigestsNote();
    GTEST_SKIP() << kernelDigestsNote();
  }
  EXPECT_STREQ(kernelDigestsNote(), "");
  const std::set<std::string> built = machineCodeArchs(cudaArchitectures());
  for (const char* kernel : {"addKernel", "spinKernel"}) {
    std::set<std::string> archs;
    for (const KernelDigest& d : kernelDigests()) {
      if (std::string(d.kernel) == kernel) archs.insert(d.arch);
    }
    EXPECT_EQ(archs, built) << kernel;
  }
  for (const KernelDigest& d : kernelDigests()) {
    EXPECT_TRUE(lowerHex64(d.sha256)) << d.kernel << " " << d.arch << " " << d.sha256;
    EXPECT_EQ(std::string(d.kernel).find_first_of(":("), std::string::npos) << d.kernel;
  }
}

}  // namespace
}  // namespace xk::build_facts_test
