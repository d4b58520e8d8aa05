// Drives the scripted stand-in for the NVIDIA management library (tests/hal/telemetry/fake_nvml.cpp): points
// the loader at one build of it by absolute path and scripts its answers.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "core/platform_utils.h"
#include "hal/telemetry/nvml_loader.h"
#include "tests/support/build_paths.h"

namespace xk::test {

class FakeNvml {
 public:
  // path: one of XK_FAKE_NVML, XK_FAKE_NVML_LEGACY, XK_FAKE_NVML_NO_NAME. With nvapi the same
  // library also stands in for the driver interface library.
  explicit FakeNvml(const char* path = XK_FAKE_NVML, bool nvapi = false) : m_path(path) {
    nvidiaLibraryNames().nvml = {m_path};
    nvidiaLibraryNames().nvapi = nvapi ? std::vector<std::string>{m_path} : std::vector<std::string>{};
    EXPECT_TRUE(loadLibrary(m_path)) << m_path;
  }

  // Merges a JSON patch into the script.
  void script(const std::string& json) const {
    auto fn = reinterpret_cast<void (*)(const char*)>(librarySymbol(m_path, "xkFakeNvmlScript"));
    ASSERT_NE(fn, nullptr);
    fn(json.c_str());
  }
  long calls(const char* entry) const {
    auto fn = reinterpret_cast<long (*)(const char*)>(librarySymbol(m_path, "xkFakeNvmlCalls"));
    return fn ? fn(entry) : -1;
  }
  uint32_t lastNvapiMask() const {
    auto fn = reinterpret_cast<uint32_t (*)()>(librarySymbol(m_path, "xkFakeNvapiLastMask"));
    return fn ? fn() : 0;
  }

 private:
  std::string m_path;
};

}  // namespace xk::test
