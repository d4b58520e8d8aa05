// A fixture for tests of documents the run writers write: two simulated NVIDIA cards, discovered, and
// the writers' local store in a scratch folder.
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

#include "hal/inventory/accel_discovery.h"
#include "tests/support/scratch_dir.h"

namespace xk::test {

class TwoCardStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XK_DATA_DIR", m_store.path().c_str(), 1);
    ::setenv("XK_SIM_GPUS", "nvidia:2", 1);
    Result<NvidiaDiscovery> discovery = enumerateCuda();
    ASSERT_TRUE(discovery.ok()) << discovery.error().context;
    m_inventory = discovery->inventory;
    ASSERT_EQ(m_inventory.gpus.size(), 2u);
  }

  ScratchDir m_store;
  Inventory m_inventory;
};

}  // namespace xk::test
