#include "report/partial_run_summary.h"

#include <gtest/gtest.h>

#include "records/cbor_document.h"
#include "tests/support/scratch_dir.h"

namespace xk {
namespace {

using nlohmann::json;

json partialRun(json workers, json gpus) {
  return {{"run", {{"partial", {{"incomplete", true}, {"workers", workers}}}}}, {"gpus", gpus}};
}

TEST(PartialRunSummary, LinesOfAStoppedRun) {
  const json one_card = json::array({{{"index", 0}, {"model", "Card A"}}});
  const json two_cards = json::array({{{"index", 0}, {"model", "Card A"}}, {{"index", 1}, {"model", "Card B"}}});
  const json interrupted = json::array({{{"gpu_index", -1}, {"disposition", "interrupted"}, {"detail", "vram"}}});
  const json lost = json::array({{{"gpu_index", 1}, {"disposition", "device_lost"}, {"detail", ""}}});

  EXPECT_EQ(partialRunLines(partialRun(interrupted, one_card), "/r/x.pdf"),
            (std::vector<std::string>{
                "A PREVIOUS RUN DID NOT FINISH. (Card A)",
                "  What stopped it: vram -- The whole process died (host reboot or power loss), so this run says "
                "nothing about the card. Re-run on a stable bench.",
                "  Report: /r/x.pdf"}));
  const std::vector<std::string> lines = partialRunLines(partialRun(lost, two_cards), "");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "A PREVIOUS RUN DID NOT FINISH. (GPU 1 - Card B)");

  // Only a boolean true "incomplete" makes a partial run.
  json finished = partialRun(interrupted, one_card);
  finished["run"]["partial"]["incomplete"] = 1;
  EXPECT_TRUE(partialRunLines(finished, "r.pdf").empty());
  EXPECT_TRUE(partialRunLines(json::array(), "r.pdf").empty());
}

TEST(PartialRunSummary, StoredFileAndItsReport) {
  test::ScratchDir dir;
  EXPECT_TRUE(partialRunSummary(dir.file("missing.run.cbor")).empty());
  dir.write("a.run.cbor", jsonToCbor(partialRun(json::array(), json::array()).dump()));
  EXPECT_EQ(partialRunSummary(dir.file("a.run.cbor")), std::vector<std::string>{"A PREVIOUS RUN DID NOT FINISH."});
  dir.write("a.run.pdf", "%PDF");
  EXPECT_EQ(partialRunSummary(dir.file("a.run.cbor")).back(), "  Report: " + dir.file("a.run.pdf"));
  EXPECT_EQ(pdfPathFor("/x.y/run"), "/x.y/run.pdf");
}

}  // namespace
}  // namespace xk
