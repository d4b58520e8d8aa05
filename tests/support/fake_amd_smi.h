// Drives the scripted stand-in for the AMD system-management library
// (tests/hal/fake_amd_smi/fake_amd_smi.cpp): points the loader at one build of it by absolute path
// and scripts its answers.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "core/platform_utils.h"
#include "hal/telemetry/amd_smi_loader.h"
#include "tests/support/build_paths.h"

namespace xk::test {

class FakeAmdSmi {
 public:
  // path: one of XK_FAKE_AMDSMI, XK_FAKE_AMDSMI_REQUIRED_ONLY, XK_FAKE_AMDSMI_NO_INIT.
  explicit FakeAmdSmi(const char* path = XK_FAKE_AMDSMI) : m_path(path) {
    amdLibraryNames().amd_smi = {m_path};
    EXPECT_TRUE(loadLibrary(m_path)) << m_path;
  }

  // Merges a JSON patch into the script.
  void script(const std::string& json) const {
    auto fn = reinterpret_cast<void (*)(const char*)>(librarySymbol(m_path, "xkFakeAmdSmiScript"));
    ASSERT_NE(fn, nullptr);
    fn(json.c_str());
  }
  long calls(const char* entry) const {
    auto fn = reinterpret_cast<long (*)(const char*)>(librarySymbol(m_path, "xkFakeAmdSmiCalls"));
    return fn ? fn(entry) : -1;
  }

 private:
  std::string m_path;
};

}  // namespace xk::test
