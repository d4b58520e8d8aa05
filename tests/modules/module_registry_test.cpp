/*
 * Checks the table of test steps and the factories that turn a step name and a vendor into a
 * module. The table tests pin the order and uniqueness of the names and the steps each vendor
 * lacks. The ray-tracing tests write a reference.json, point XK_RESOURCE_DIR at it, and hand the
 * factories a stub lookup, so a missing module can only come from the factories' own rule. The
 * later tests describe simulated cards in XK_SIM_GPUS before they ask for decoder counters or
 * probes. The environment is therefore state shared by the whole process, and it has to be set
 * before the call that depends on it.
 */
#include "modules/module_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "tests/support/scratch_dir.h"
#include "tests/support/temp_dir.h"

namespace xk::module_registry_test {
namespace {

// Reports the step and vendor it was built for through its name, so a "gemm" request for AMD reads
// back as "gemm@AMD"; run() does no work.
class NamedModule : public ITestModule {
 public:
  NamedModule(std::string step, Vendor vendor) : m_step(std::move(step)), m_vendor(vendor) {}
  std::string name() const override { return m_step + "@" + vendorName(m_vendor); }
  ModuleResult run(const TestConfig&, const std::vector<GpuContext>&) override { return ModuleResult{}; }

 private:
  std::string m_step;
  Vendor m_vendor;
};

// Answers a module for every step, so the factories' own rule is what decides.
std::unique_ptr<ITestModule> everyStep(const std::string& step, Vendor vendor) {
  return std::make_unique<NamedModule>(step, vendor);
}

// A null module becomes "(none)", so withheld and built modules compare as plain strings.
std::string nameOf(const std::unique_ptr<ITestModule>& module) { return module ? module->name() : "(none)"; }

// The steps records, journals and the command line have always listed, in the order they list
// them (a stored format); a step added later follows them.
const std::vector<std::string> kListedSteps = {"burnin", "pulse", "sm-check", "sm-check-cold", "silicon", "sparse",
                                               "vram", "vram-cold", "bandwidth", "interconnect", "nccl", "raytrace",
                                               "gfx-verify", "gemm", "perf", "codec"};

// The names of `list` that are also in `within`, in the order of `list`.
std::vector<std::string> namesWithin(const std::vector<std::string>& list, const std::vector<std::string>& within) {
  std::vector<std::string> kept;
  for (const std::string& name : list) {
    if (std::find(within.begin(), within.end(), name) != within.end()) kept.push_back(name);
  }
  return kept;
}

TEST(ModuleRegistry, StepsInTableOrder) {
  const std::vector<std::string> steps = registeredSteps();
  // Stops the test here on a short table, because the iterator arithmetic below would run past its
  // end.
  ASSERT_GE(steps.size(), kListedSteps.size());
  // Only the leading part is compared: a step appended after "codec" passes, one inserted earlier
  // fails.
  EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(kListedSteps.size())),
            kListedSteps);
  // A set drops duplicates, so equal sizes mean no name is registered twice.
  EXPECT_EQ(std::set<std::string>(steps.begin(), steps.end()).size(), steps.size());
}

TEST(ModuleRegistry, StepsAVendorLacks) {
  const std::vector<std::string> amd = unsupportedSteps(Vendor::AMD);
  EXPECT_EQ(namesWithin(amd, kListedSteps),
            (std::vector<std::string>{"pulse", "sm-check", "sm-check-cold", "sparse", "codec"}));
  // Filtering the full table by the AMD list must return that list unchanged, which fails on a
  // different order or on an unregistered name.
  EXPECT_EQ(namesWithin(registeredSteps(), amd), amd);  // in table order
  EXPECT_TRUE(namesWithin(unsupportedSteps(Vendor::NVIDIA), kListedSteps).empty());
  // any other value reads as NVIDIA
  EXPECT_EQ(unsupportedSteps(static_cast<Vendor>(7)), unsupportedSteps(Vendor::NVIDIA));
  EXPECT_EQ(unsupportedSteps(Vendor::APPLE), registeredSteps());
}

TEST(ModuleRegistry, LookupIsByExactName) {
  // The lookup neither folds case nor trims spaces, and an empty or unregistered name gives null.
  for (const char* step : {"Burnin", "", "burnin ", "discover"}) {
    EXPECT_EQ(lookupModule(step, Vendor::NVIDIA), nullptr) << step;
  }
  EXPECT_EQ(lookupModule("sm-check", Vendor::AMD), nullptr);
  for (const std::string& step : registeredSteps()) EXPECT_EQ(lookupModule(step, Vendor::APPLE), nullptr);
}

// The rows cover three situations: a stated count of zero (Hopper, Ampere), a positive count (Ada)
// and no count at all (Turing).
class RayTracingRule : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir.write("reference.json", R"({"gpus": [
        {"arch": "Hopper", "rt_cores": 0, "match": {"device_id": ["0x2330"]}},
        {"arch": "Ampere", "rt_cores": 0, "match": {"device_id": ["0x20b0"]}},
        {"arch": "Ada", "rt_cores": 128, "match": {"device_id": ["0x2684"]}},
        {"arch": "Turing", "match": {"device_id": ["0x1e04"]}}]})");
    ::setenv("XK_RESOURCE_DIR", m_dir.path().c_str(), 1);
  }

  static GpuContext card(uint32_t device_id, const char* arch) {
    GpuContext c;
    // The device id sits in the upper 16 bits and the PCI vendor id in the lower, so 0x2330
    // becomes 0x233010de.
    c.props.pci_device_id = device_id << 16 | 0x10de;
    c.props.arch = arch;
    return c;
  }

  test::ScratchDir m_dir;
};

TEST_F(RayTracingRule, CountsComeOnlyFromRowsFoundByDeviceId) {
  ReferenceData rows = loadReferenceData();
  // Results follow the order of the cards, and -1 means unknown. The third card gets -1 although
  // its architecture has a row, because its device id is 0.
  EXPECT_EQ(rtCoreCounts({card(0x2330, "Hopper"), card(0x2684, "Ada"), card(0, "Hopper"), card(0x1e04, "Turing"),
                          card(0x9999, "Volta")},
                         rows),
            (std::vector<int32_t>{0, 128, -1, -1, -1}));
}

TEST_F(RayTracingRule, NoRaytraceModuleWhenNoCardHasRtCores) {
  // The module is withheld only when every card is known to have zero cores; one unknown or
  // positive count, or an empty list, keeps it.
  struct Case {
    std::vector<GpuContext> cards;
    bool raytrace;
  } cases[] = {
      {{card(0x2330, "Hopper"), card(0x20b0, "Ampere")}, false},
      {{card(0x2330, "Hopper"), card(0, "Hopper")}, true},  // matched by architecture only: unknown
      {{card(0x2330, "Hopper"), card(0x2684, "Ada")}, true},
      {{card(0x1e04, "Turing")}, true},                     // the row does not say
      {{}, true},
  };
  for (const Case& c : cases) {
    StepModuleFactory factory = moduleFactoryFor(Vendor::AMD, c.cards, everyStep);
    EXPECT_EQ(nameOf(factory("raytrace")), c.raytrace ? "raytrace@AMD" : "(none)") << c.cards.size();
    EXPECT_EQ(nameOf(factory("gemm")), "gemm@AMD");

    // The second factory takes the vendor with each call instead of at creation, so one object
    // must answer for both vendors.
    std::vector<GpuInfo> infos(c.cards.size());
    for (size_t i = 0; i < c.cards.size(); ++i) infos[i].ctx = c.cards[i];
    VendorModuleFactory by_vendor = vendorModuleFactory(infos, everyStep);
    EXPECT_EQ(nameOf(by_vendor("raytrace", Vendor::NVIDIA)), c.raytrace ? "raytrace@NVIDIA" : "(none)");
    EXPECT_EQ(nameOf(by_vendor("gemm", Vendor::AMD)), "gemm@AMD");
  }
}

TEST_F(RayTracingRule, TheFactoryDecidesOnceWhenMade) {
  // Must be made before the rewrite below: with no rows the count would be unknown and raytrace
  // would be offered.
  StepModuleFactory factory = moduleFactoryFor(Vendor::NVIDIA, {card(0x2330, "Hopper")}, everyStep);
  m_dir.write("reference.json", R"({"gpus": []})");  // later changes to the rows do not matter
  EXPECT_EQ(factory("raytrace"), nullptr);
  StepModuleFactory copy = factory;
  EXPECT_EQ(copy("raytrace"), nullptr);
  EXPECT_EQ(nameOf(copy("vram")), "vram@NVIDIA");
}

TEST(ModuleRegistry, NoProbeOrDecoderCounterForApple) {
  EXPECT_FALSE(static_cast<bool>(deviceProbeFor(Vendor::APPLE, gpuRuntime(Vendor::NVIDIA))));
  EXPECT_FALSE(static_cast<bool>(decoderCounterFor(Vendor::AMD, gpuRuntime(Vendor::AMD))));
}

// NVIDIA cards count their JPEG decoders through nvJPEG and run the codec check.
TEST(ModuleRegistry, TheCodecRowAsksNvjpeg) {
  test::TempDir dir;
  ::setenv("XK_SIM_GPUS", dir.write("m.json", R"({"cards": [{"vendor": "nvidia", "jpeg": {"engines": 3}}]})").c_str(), 1);
  EXPECT_EQ(decoderCounterFor(Vendor::NVIDIA, gpuRuntime(Vendor::NVIDIA))(0), 3);
  EXPECT_EQ(decoderCounterFor(Vendor::NVIDIA, gpuRuntime(Vendor::NVIDIA))(1), 0);  // no such card
  std::unique_ptr<ITestModule> codec = lookupModule("codec", Vendor::NVIDIA);
  ASSERT_NE(codec, nullptr);
  EXPECT_EQ(codec->name(), "codec");
  ::unsetenv("XK_SIM_GPUS");
}

TEST(ModuleRegistry, ProbesReachEachVendorsCards) {
  ::setenv("XK_SIM_GPUS", "nvidia:1,amd:1", 1);
  // The value 7 matches no named vendor and must still get a working probe. Indexes count within a
  // vendor's runtime, so 0 is valid for each.
  for (Vendor vendor : {Vendor::NVIDIA, Vendor::AMD, static_cast<Vendor>(7)}) {
    DeviceProbe probe = deviceProbeFor(vendor, gpuRuntime(vendor));
    ASSERT_TRUE(static_cast<bool>(probe));
    Result<Unit> answer = probe(0);
    EXPECT_TRUE(answer.ok()) << vendorName(vendor) << ": " << (answer.ok() ? "" : answer.error().context);
    EXPECT_FALSE(probe(5).ok()) << vendorName(vendor);  // no such card
  }
}

}  // namespace
}  // namespace xk::module_registry_test

namespace xk::module_registry_test {
namespace {

// Both VRAM steps run the one check, which records itself as "vram"; with no cards it has nothing
// to say.
TEST(ModuleRegistry, TheColdVramStepIsTheVramCheck) {
  for (const char* step : {"vram", "vram-cold"}) {
    std::unique_ptr<ITestModule> module = lookupModule(step, Vendor::NVIDIA);
    ASSERT_NE(module, nullptr) << step;
    EXPECT_EQ(module->name(), "vram");
    ModuleResult result = module->run(TestConfig{}, {});
    EXPECT_EQ(result.module, "vram");
    EXPECT_TRUE(result.per_gpu.empty());
    // A run that examined no card must not read as a pass.
    EXPECT_EQ(result.status, Status::Inconclusive);
  }
}

}  // namespace
}  // namespace xk::module_registry_test
