/*
 * Checks how loadNvmlLibrary finds the NVML library, resolves its entry points, initialises it and
 * shuts it down. Each test points the loader at a missing path or at a fake build, and the fake
 * counts the calls it receives. The order matters: the core symbols are checked before nvmlInit_v2
 * runs, and the shutdown follows only a successful initialisation. The loaded library is an owned
 * object, and its destruction triggers the shutdown.
 */
#include "hal/telemetry/nvml_loader.h"

#include <gtest/gtest.h>

#include "hal/telemetry/nvml_telemetry.h"
#include "tests/support/build_paths.h"
#include "tests/support/fake_nvml.h"

namespace xk::nvml_loader_test {
namespace {

using test::FakeNvml;

TEST(NvmlLoader, AbsentLibraryNamesTheLibrary) {
  // The name list is shared and writable, which lets a test redirect the loader. The error names
  // the library without its folder, so the message stays the same whichever path was tried.
  nvidiaLibraryNames().nvml = {"/nonexistent/libnvidia-ml.so.1"};
  auto loaded = loadNvmlLibrary();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, FailureKind::driver_error);
  EXPECT_EQ(loaded.error().context,
            "NVML library (libnvidia-ml.so.1) not found; is the NVIDIA driver installed?");
}

// A relative name would be looked up from the current folder or the library search path, where
// another file could take its place. The loader refuses it without trying.
TEST(NvmlLoader, RelativeNameIsNeverLoaded) {
  nvidiaLibraryNames().nvml = {"tests/fake_nvml/libnvidia-ml.so.1"};
  EXPECT_FALSE(loadNvmlLibrary());
}

TEST(NvmlLoader, LoadsInitialisesAndShutsDownOnce) {
  FakeNvml fake;
  fake.script(R"({"driver_version": "550.54.14", "nvml_version": "12.550.54.14"})");
  {
    auto loaded = loadNvmlLibrary();
    ASSERT_TRUE(loaded) << loaded.error().context;
    // The first star opens the result, the second the owning pointer inside it. The library lives
    // until the end of this block, which is why the shutdown count is 0 inside and 1 after it.
    const NvmlLibrary& lib = **loaded;
    EXPECT_TRUE(lib.initialised);
    EXPECT_EQ(lib.driver_version, "550.54.14");
    EXPECT_EQ(lib.nvml_version, "12.550.54.14");
    EXPECT_NE(lib.nvmlDeviceGetSerial, nullptr);
    EXPECT_NE(lib.currentClockEventReasons, nullptr);
    EXPECT_EQ(fake.calls("nvmlShutdown"), 0);
  }
  EXPECT_EQ(fake.calls("nvmlInit_v2"), 1);
  EXPECT_EQ(fake.calls("nvmlShutdown"), 1);
}

TEST(NvmlLoader, OlderNamesFillTheRenamedEntries) {
  FakeNvml fake(XK_FAKE_NVML_LEGACY);
  fake.script(R"({"cards": {"0": {"name": "A", "serial": "S1", "uuid": "GPU-1", "reasons": 4}}})");
  auto loaded = loadNvmlLibrary();
  ASSERT_TRUE(loaded) << loaded.error().context;
  const NvmlLibrary& lib = **loaded;
  const std::string& m = lib.module;
  // The field names follow the newer NVML functions. Comparing addresses with the symbols looked
  // up by their older names proves which function was bound, not just that the pointer is filled.
  EXPECT_EQ(reinterpret_cast<void*>(lib.driverModel), librarySymbol(m, "nvmlDeviceGetDriverModel"));
  EXPECT_EQ(reinterpret_cast<void*>(lib.currentClockEventReasons),
            librarySymbol(m, "nvmlDeviceGetCurrentClocksThrottleReasons"));
  EXPECT_EQ(reinterpret_cast<void*>(lib.supportedClockEventReasons),
            librarySymbol(m, "nvmlDeviceGetSupportedClocksThrottleReasons"));
  EXPECT_EQ(reinterpret_cast<void*>(lib.computeRunningProcesses),
            librarySymbol(m, "nvmlDeviceGetComputeRunningProcesses_v2"));
  EXPECT_EQ(reinterpret_cast<void*>(lib.graphicsRunningProcesses),
            librarySymbol(m, "nvmlDeviceGetGraphicsRunningProcesses_v2"));
  EXPECT_NE(lib.driverModel, nullptr);
  EXPECT_EQ(lib.nvmlDeviceGetSerial, nullptr);  // optional: the load still succeeds

  // Runs real queries through the bound pointers. A missing serial function leaves the serial
  // empty while the rest of the identity is read, and the scripted reason value 4 arrives as the
  // software power cap.
  auto devices = openNvmlDevices(**loaded, nullptr);
  ASSERT_TRUE(devices);
  auto identity = devices->at(0)->identity();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->uuid, "GPU-1");
  EXPECT_EQ(identity->serial, "");  // only the serial is missing
  EXPECT_TRUE(devices->at(0)->throttleReasons().sw_power_cap);  // through the older name
}

TEST(NvmlLoader, MissingCoreSymbolFailsWithoutInitialising) {
  FakeNvml fake(XK_FAKE_NVML_NO_NAME);
  auto loaded = loadNvmlLibrary();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().context, "NVML loaded but core symbols are missing; driver/NVML version mismatch");
  // Initialising first would leave a running library that the failed load then had to shut down,
  // so the symbol check has to come before it.
  EXPECT_EQ(fake.calls("nvmlInit_v2"), 0);
}

TEST(NvmlLoader, RefusedInitCarriesTheStatusTextAndIsNotShutDown) {
  struct Case {
    const char* script;
    const char* text;
  };
  // Both cases refuse with status 9. With the library's own error text available it is quoted,
  // otherwise the bare number is given.
  const Case cases[] = {
      {R"({"init": 9, "error_strings": true})", "nvmlInit failed: Driver Not Loaded"},
      {R"({"init": 9, "error_strings": false})", "nvmlInit failed: nvml error 9"},
  };
  FakeNvml fake;
  for (const auto& c : cases) {
    fake.script(c.script);
    auto loaded = loadNvmlLibrary();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, FailureKind::driver_error);
    EXPECT_EQ(loaded.error().context, c.text);
  }
  // An initialisation that failed has nothing to undo, so neither case may lead to a shutdown
  // call.
  EXPECT_EQ(fake.calls("nvmlShutdown"), 0);
}

}  // namespace
}  // namespace xk::nvml_loader_test
