#include "hal/inventory/accel_gate.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace xk::accel_gate_test {
namespace {

Inventory cardsOf(const std::vector<std::string>& capabilities) {
  Inventory inv;
  for (const std::string& cc : capabilities) {
    GpuInfo card;
    card.ctx.index = static_cast<int32_t>(inv.gpus.size());
    card.ctx.props.vendor = Vendor::NVIDIA;
    card.ctx.props.model = "Card " + cc;
    card.ctx.props.compute_capability = cc;
    inv.gpus.push_back(card);
  }
  return inv;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(AccelGate, TheCapabilityFloorWarnsPerCardAndStopsOnlyWhenNoCardIsAbove) {
  struct Case {
    std::vector<std::string> capabilities;
    size_t warnings;
    bool stops;
  };
  const Case cases[] = {
      {{"6.1", "7.0"}, 2, true},
      {{"6.1", "7.5"}, 1, false},
      {{"7.5"}, 0, false},
      {{"12.0"}, 0, false},
      {{"", ""}, 0, false},
      {{"6.1", "61"}, 1, false},
      {{}, 0, false},
  };
  for (const Case& c : cases) {
    Inventory inv = cardsOf(c.capabilities);
    testing::internal::CaptureStderr();
    bool stops = accelGate(inv);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(stops, c.stops) << (c.capabilities.empty() ? "none" : c.capabilities[0]);
    EXPECT_EQ(count(err, "BELOW this build's sm_75 (Turing)"), c.warnings) << err;
    EXPECT_EQ(count(err, "No supported accelerator on this machine -- nothing measured, exiting."), c.stops ? 1u : 0u);
  }
  testing::internal::CaptureStderr();
  warnBelowSm75Floor(cardsOf({"6.1"}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\nWARNING: Card 6.1 is compute capability 6.1 (sm_61) -- BELOW this build's sm_75 (Turing)\n"
            "         kernel floor. This GPU is NOT SUPPORTED: compute/correctness tests cannot run\n"
            "         on it (no kernel image for its arch), so it is not tested. Nothing to fix --\n"
            "         the card is simply older than the tool's minimum (see /supported).\n");
}

TEST(AccelGate, ExplainsWhyACardCannotBeMeasured) {
  Inventory inv = cardsOf({"8.6"});
  GpuContext nv = inv.gpus[0].ctx;
  GpuContext amd = nv;
  amd.props.vendor = Vendor::AMD;
  amd.index = 4;

  inv.host.runtime_note = "cudaGetDeviceCount: 0 devices";
  GpuModuleResult r = explainUnusableCard(nv, inv);
  EXPECT_EQ(r.gpu_index, 0);
  EXPECT_EQ(r.status, Status::Inconclusive);
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->kind, FailureKind::driver_error);
  EXPECT_EQ(r.failure->context,
            "CUDA enumerates no device on this machine (cudaGetDeviceCount: 0 devices; check CUDA_VISIBLE_DEVICES and "
            "the driver), so no CUDA step can measure this card");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(accelGate(inv));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nWARNING: " + r.failure->context + ".\n");

  inv.host.runtime_note.clear();
  amd.props.pci_bus_id = "00000000:03:00.0";
  EXPECT_EQ(explainUnusableCard(amd, inv).failure->context,
            "HIP does not enumerate this card (HIP_VISIBLE_DEVICES or ROCR_VISIBLE_DEVICES hides it, or this HIP runtime "
            "does not support its architecture), so no HIP step can measure it");
  EXPECT_EQ(explainUnusableCard(amd, inv).gpu_index, 4);
  EXPECT_EQ(explainUnusableCard(nv, inv).failure->context,
            "the driver could not say which card this is (it gave no PCI location), so nothing tells which CUDA device it "
            "is and no CUDA step can measure it");
  nv.identity_error = "NVML_ERROR_GPU_IS_LOST";
  EXPECT_NE(explainUnusableCard(nv, inv).failure->context.find("(NVML_ERROR_GPU_IS_LOST)"), std::string::npos);
}

// A device list of the card's vendor that is set is named with its value; one of the other vendor
// is not the card's concern.
TEST(AccelGate, ADeviceListThatIsSetIsNamedWithItsValue) {
  Inventory inv = cardsOf({"8.6"});
  GpuContext nv = inv.gpus[0].ctx;
  nv.props.pci_bus_id = "00000000:01:00.0";
  GpuContext amd = nv;
  amd.props.vendor = Vendor::AMD;
  const struct {
    std::vector<std::pair<const char*, const char*>> set;
    const GpuContext* card;
    const char* context;
  } cases[] = {
      {{{"CUDA_VISIBLE_DEVICES", "1"}}, &nv,
       "CUDA does not enumerate this card (CUDA_VISIBLE_DEVICES is set to \"1\", which hides it, or MIG hides it), "
       "so no CUDA step can measure it; to test it, unset that list or add the card to it"},
      {{{"CUDA_VISIBLE_DEVICES", ""}}, &nv,
       "CUDA does not enumerate this card (CUDA_VISIBLE_DEVICES is set to \"\", which hides it, or MIG hides it), so "
       "no CUDA step can measure it; to test it, unset that list or add the card to it"},
      {{{"HIP_VISIBLE_DEVICES", "0"}, {"ROCR_VISIBLE_DEVICES", "2"}}, &amd,
       "HIP does not enumerate this card (HIP_VISIBLE_DEVICES is set to \"0\" and ROCR_VISIBLE_DEVICES is set to "
       "\"2\", which hides it), so no HIP step can measure it; to test it, unset that list or add the card to it"},
      {{{"HIP_VISIBLE_DEVICES", "0"}}, &nv,
       "CUDA does not enumerate this card (CUDA_VISIBLE_DEVICES or MIG hides it, or this CUDA runtime does not "
       "support its architecture), so no CUDA step can measure it"},
  };
  for (const auto& c : cases) {
    for (const auto& [name, value] : c.set) ::setenv(name, value, 1);
    EXPECT_EQ(explainUnusableCard(*c.card, inv).failure->context, c.context);
    for (const auto& [name, value] : c.set) ::unsetenv(name);
  }
}

TEST(AccelGate, HostWarningIsPrintedOnceAndAnEmptyOneIsAskedAgain) {
  int asked = 0;
  auto empty = [&] {
    ++asked;
    return std::string();
  };
  testing::internal::CaptureStderr();
  warnDriverOnce(empty);
  warnDriverOnce(empty);
  warnDriverOnce([] { return std::string("driver 550 is known to reset under load"); });
  warnDriverOnce([] { return std::string("again"); });
  warnDriverOnce();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nWARNING: driver 550 is known to reset under load\n");
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace xk::accel_gate_test
