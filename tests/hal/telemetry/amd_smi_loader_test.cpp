#include "hal/telemetry/amd_smi_loader.h"

#include <gtest/gtest.h>

#include "tests/support/build_paths.h"
#include "tests/support/fake_amd_smi.h"

namespace xk::amd_smi_loader_test {
namespace {

using test::FakeAmdSmi;

TEST(AmdSmiLoader, AbsentLibraryGivesTheOneLineReason) {
  amdLibraryNames().amd_smi = {"/nonexistent/libamd_smi.so"};
  auto loaded = loadAmdSmiLibrary();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, FailureKind::driver_error);
  EXPECT_EQ(loaded.error().context, kAmdSmiNotFound);
  EXPECT_EQ(amdLibraryNames().amd_smi.size(), 1u);
}

TEST(AmdSmiLoader, ProductionLoadsTheSonameOnly) {
  EXPECT_EQ(AmdLibraryNames{}.amd_smi, std::vector<std::string>{"libamd_smi.so"});
}

TEST(AmdSmiLoader, RelativeNameIsNeverLoaded) {
  amdLibraryNames().amd_smi = {"tests/fake_amd_smi/libamd_smi.so"};
  EXPECT_FALSE(loadAmdSmiLibrary());
}

TEST(AmdSmiLoader, HandlesFollowSocketThenProcessorOrderAndFailingSocketsAreSkipped) {
  FakeAmdSmi fake;
  // Socket 1's processor query fails; it contributes nothing.
  fake.script(R"({"sockets": [[2, 0], 8, [1]]})");
  {
    auto loaded = loadAmdSmiLibrary();
    ASSERT_TRUE(loaded) << loaded.error().context;
    const AmdSmiLibrary& lib = **loaded;
    EXPECT_TRUE(lib.initialised);
    ASSERT_EQ(lib.processors.size(), 3u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(lib.processors[0]), 3u);  // card 2
    EXPECT_EQ(reinterpret_cast<uintptr_t>(lib.processors[1]), 1u);  // card 0
    EXPECT_EQ(reinterpret_cast<uintptr_t>(lib.processors[2]), 2u);  // card 1
    EXPECT_NE(lib.api.amdsmi_get_pcie_info, nullptr);
    EXPECT_EQ(fake.calls("amdsmi_shut_down"), 0);
  }
  EXPECT_EQ(fake.calls("amdsmi_init"), 1);
  EXPECT_EQ(fake.calls("amdsmi_shut_down"), 1);
}

TEST(AmdSmiLoader, NoSocketsLoadsWithNoProcessorsAndNoSecondSocketCall) {
  FakeAmdSmi fake;
  fake.script(R"({"sockets": []})");
  auto loaded = loadAmdSmiLibrary();
  ASSERT_TRUE(loaded) << loaded.error().context;
  EXPECT_TRUE((*loaded)->processors.empty());
  EXPECT_EQ(fake.calls("amdsmi_get_socket_handles"), 1);
  EXPECT_EQ(fake.calls("amdsmi_get_socket_handles (fetch)"), 0);
}

TEST(AmdSmiLoader, EnumerationFailuresNameTheStepAndShutDownOnlyAfterInit) {
  struct Case {
    const char* failing;
    const char* text;
    long shut_downs;
  };
  const Case cases[] = {
      {"amdsmi_init", "amdsmi_init failed", 0},
      {"amdsmi_get_socket_handles", "amdsmi_get_socket_handles failed", 1},
      {"amdsmi_get_socket_handles (fetch)", "amdsmi_get_socket_handles (fetch) failed", 1},
  };
  FakeAmdSmi fake;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    fake.script(std::string(R"({"sockets": [[0]], "status": null})"));
    fake.script(std::string(R"({"status": {")") + c.failing + R"(": 1}})");
    const long before = fake.calls("amdsmi_shut_down");
    auto loaded = loadAmdSmiLibrary();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, FailureKind::driver_error);
    EXPECT_EQ(loaded.error().context, c.text);
    EXPECT_EQ(fake.calls("amdsmi_shut_down") - before, c.shut_downs);
  }
}

TEST(AmdSmiLoader, MissingRequiredEntryPointFailsBeforeInit) {
  FakeAmdSmi fake(XK_FAKE_AMDSMI_NO_INIT);
  auto loaded = loadAmdSmiLibrary();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().context, "amdsmi is missing required entry points");
  EXPECT_EQ(fake.calls("amdsmi_shut_down"), 0);
}

TEST(AmdSmiLoader, OptionalEntryPointsMayAllBeMissing) {
  FakeAmdSmi fake(XK_FAKE_AMDSMI_REQUIRED_ONLY);
  fake.script(R"({"sockets": [[0]]})");
  auto loaded = loadAmdSmiLibrary();
  ASSERT_TRUE(loaded) << loaded.error().context;
  EXPECT_EQ((*loaded)->processors.size(), 1u);
  EXPECT_EQ((*loaded)->api.amdsmi_get_gpu_asic_info, nullptr);
  EXPECT_EQ((*loaded)->api.amdsmi_get_pcie_info, nullptr);
}

}  // namespace
}  // namespace xk::amd_smi_loader_test
