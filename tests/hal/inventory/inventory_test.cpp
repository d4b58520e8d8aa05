#include "hal/inventory/discovery.h"
#include "hal/inventory/inventory.h"

#include <gtest/gtest.h>

namespace xk::inventory_test {
namespace {

TEST(InventoryNames, ReadingStates) {
  EXPECT_STREQ(readingStateName(ReadingState::estimated), "estimated");
  EXPECT_STREQ(readingStateName(ReadingState::permission_denied), "permission_denied");
  EXPECT_STREQ(readingStateName(static_cast<ReadingState>(6)), "unknown");
}

TEST(InventoryNames, CodesAndTheirFallbacks) {
  EXPECT_EQ(recoveryActionName(0), "none");
  EXPECT_EQ(recoveryActionName(4), "drain_and_reset");
  EXPECT_EQ(recoveryActionName(7), "code_7");
  EXPECT_STREQ(rmaStatusName(RmaStatus::rma_eligible), "rma_eligible");
  EXPECT_STREQ(rmaStatusName(static_cast<RmaStatus>(9)), "healthy");
  EXPECT_STREQ(computeModeName(3), "exclusive_process");
  EXPECT_STREQ(computeModeName(42), "default");
  EXPECT_STREQ(kernelAerSourceName(KernelAerSource::virtual_port), "virtual_port");
}

TEST(InventoryNames, DeclaredMemoryCodes) {
  struct Case {
    int32_t code;
    const char* type;
    const char* maker;
  };
  const Case cases[] = {
      {1, "SDRAM", "Samsung"}, {6, "GDDR4", "SK hynix"}, {9, "LPDDR2", "ESMT"}, {10, "", ""},
      {11, "", ""},            {15, "HBM2", "Micron"},   {16, "GDDR5X", ""},    {21, "GDDR7", ""},
      {22, "HBM4", ""},        {23, "", ""},             {0, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(declaredMemoryTypeName(c.code), c.type) << c.code;
    EXPECT_STREQ(declaredMemoryVendorName(c.code), c.maker) << c.code;
  }
  EXPECT_STREQ(declaredMemoryVendorName(-1), "");
}

TEST(Inventory, DefaultCardReadsNothing) {
  GpuInfo card;
  EXPECT_EQ(card.ctx.runtime_index, -1);
  EXPECT_EQ(card.ctx.telemetry, nullptr);
  EXPECT_FALSE(card.temp_c.has_value());
  EXPECT_FALSE(card.power_w.has_value());
  EXPECT_EQ(card.power_rejected_reason, nullptr);
  EXPECT_FALSE(card.health.kernel_aer.has_value());
  HostInfo host;
  EXPECT_EQ(host.kernel_log.state, ReadingState::not_supported);
  EXPECT_EQ(host.os_event_log.state, ReadingState::not_supported);
  EXPECT_EQ(host.container.state, ReadingState::not_supported);
}

}  // namespace
}  // namespace xk::inventory_test
