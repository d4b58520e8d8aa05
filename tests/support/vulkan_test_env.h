// The environment of a test that renders through Vulkan: Mesa's CPU renderer on two threads, the
// Khronos validation layer in every instance, and the simulated machine (or none). Everything the
// test writes to standard output and error is captured from construction to `finish()`, so the
// test can assert that no validation message was printed.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace xk::test {

class VulkanTestEnv {
 public:
  // `sim_gpus` empty: no simulated machine.
  explicit VulkanTestEnv(const std::string& sim_gpus) {
    ::setenv("LP_NUM_THREADS", "2", 1);
    ::setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
    if (sim_gpus.empty()) {
      ::unsetenv("XK_SIM_GPUS");
    } else {
      ::setenv("XK_SIM_GPUS", sim_gpus.c_str(), 1);
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    m_capturing = true;
  }
  ~VulkanTestEnv() { finish(); }

  // Stops the capture (once) and gives what was printed: standard output, then standard error.
  const std::string& finish() {
    if (m_capturing) {
      m_capturing = false;
      m_printed = testing::internal::GetCapturedStdout();
      m_printed += testing::internal::GetCapturedStderr();
    }
    return m_printed;
  }
  bool validationClean() { return finish().find("Validation Error") == std::string::npos; }

 private:
  bool m_capturing = false;
  std::string m_printed;
};

}  // namespace xk::test
