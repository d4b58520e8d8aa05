// The run document carries one authenticity block per card under assessment.authenticity.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "records/run_document.h"

namespace xk::run_document_authenticity_test {
namespace {

TEST(RunDocumentAuthenticity, OneBlockPerCard) {
  Inventory inventory;
  inventory.gpus.resize(2);
  inventory.gpus[1].ctx.index = 1;
  RunInfo info;
  info.command = "discover";
  nlohmann::json doc = nlohmann::json::parse(buildRunDocument(info, inventory, {}));
  const nlohmann::json& blocks = doc["assessment"]["authenticity"];
  ASSERT_TRUE(blocks.is_array());
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1]["gpu_index"], 1);
  EXPECT_EQ(blocks[1]["conformance"], "not_checked");  // nothing identifies the cards
}

}  // namespace
}  // namespace xk::run_document_authenticity_test
