/*
 * Checks the lines shown about an earlier run that stopped before it finished. Most cases build a
 * run document in memory and pass it to partialRunLines, which returns a heading followed by
 * optional lines for the cause, the hypotheses and the report path. The last test goes through
 * partialRunSummary instead, which reads a stored CBOR file and looks for a PDF next to it. An
 * empty result means there is nothing to report.
 */
#include "report/partial_run_summary.h"

#include <gtest/gtest.h>

#include "records/cbor_document.h"
#include "tests/support/scratch_dir.h"

namespace xk::partial_run_summary_test {
namespace {

using nlohmann::json;

// A null assessment leaves the key out of the document altogether, which is a different case from
// an assessment with empty fields.
json partialRun(json workers, json gpus, json assessment = nullptr) {
  json doc = {{"run", {{"partial", {{"incomplete", true}, {"workers", workers}}}}}, {"gpus", gpus}};
  if (!assessment.is_null()) doc["assessment"] = assessment;
  return doc;
}

const char* kInterrupted =
    "The program ended before the run finished, so this run says nothing about the card. Re-run on a stable bench.";
const char* kNotStated =
    "This run was recorded by an older version that did not write down its conclusion about the card, and this "
    "sheet does not reconstruct one after the fact. Re-run the card with the current version to get a conclusion.";

TEST(PartialRunSummary, LinesOfAStoppedRun) {
  const json one_card = json::array({{{"index", 0}, {"model", "Card A"}}});
  const json two_cards = json::array({{{"index", 0}, {"model", "Card A"}}, {{"index", 1}, {"model", "Card B"}}});
  // Index -1 points at no particular card. With a single card the heading still names it, as
  // "(Card A)"; with two, the worker's index 1 picks "GPU 1 - Card B".
  const json interrupted = json::array({{{"gpu_index", -1}, {"disposition", "interrupted"}, {"detail", "vram"}}});
  const json lost = json::array({{{"gpu_index", 1}, {"disposition", "device_lost"}, {"detail", ""}}});
  // Carries every source the stop line can draw on, so that erasing them one at a time below
  // reveals the order of preference: stopped_by, then rationale_key, then rationale.
  const json assessment = {{"verdict", "inconclusive"},
                           {"rationale", "the run stopped"},
                           {"rationale_key", "not_stated"},
                           {"stopped_by", "interrupted"},
                           {"candidates", {{{"fault_class", "thermal"}, {"basis", "ran hot before it stopped"}}}}};

  EXPECT_EQ(partialRunLines(partialRun(interrupted, one_card, assessment), "/r/x.pdf"),
            (std::vector<std::string>{"A PREVIOUS RUN DID NOT FINISH. (Card A)",
                                      std::string("  What stopped it: ") + kInterrupted,
                                      "  Look at these first (hypotheses, not findings):",
                                      "    - thermal -- ran hot before it stopped", "  Report: /r/x.pdf"}));
  // A recovered run says whether the computer restarted since it began, when the run recorded its boot.
  const struct {
    const char* host_boot;
    const char* says;
  } boots[] = {
      {"same", "The program was ended before the run finished (killed, or it crashed) while the computer kept "
               "running, so this run says nothing about the card. Re-run it."},
      {"restarted", "The computer restarted while the run was going (host reboot or power loss), so this run says "
                    "nothing about the card. Re-run on a stable bench."},
      {"", kInterrupted},
  };
  for (const auto& b : boots) {
    json workers = interrupted;
    // The empty entry leaves host_boot unset, as in a run that did not record its boot, and
    // expects the general text.
    if (*b.host_boot) workers[0]["host_boot"] = b.host_boot;
    EXPECT_EQ(partialRunLines(partialRun(workers, one_card, assessment), "")[1],
              std::string("  What stopped it: ") + b.says)
        << b.host_boot;
  }
  // No assessment: the stop line is the text of the not-stated rationale's first why-key.
  const std::vector<std::string> lines = partialRunLines(partialRun(lost, two_cards), "");
  EXPECT_EQ(lines, (std::vector<std::string>{"A PREVIOUS RUN DID NOT FINISH. (GPU 1 - Card B)",
                                             std::string("  What stopped it: ") + kNotStated}));

  // A stop word without a text falls back to the why-key; without a rationale key to the rationale.
  json odd = assessment;
  odd["stopped_by"] = "odd_word";
  odd.erase("candidates");
  EXPECT_EQ(partialRunLines(partialRun(interrupted, one_card, odd), "")[1], std::string("  What stopped it: ") + kNotStated);
  odd.erase("rationale_key");
  EXPECT_EQ(partialRunLines(partialRun(interrupted, one_card, odd), "")[1], "  What stopped it: the run stopped");
  odd.erase("rationale");
  // No source for the cause is left and the candidates are gone, so only the heading remains.
  EXPECT_EQ(partialRunLines(partialRun(interrupted, one_card, odd), "").size(), 1u);

  // Only a boolean true "incomplete" makes a partial run.
  json finished = partialRun(interrupted, one_card);
  finished["run"]["partial"]["incomplete"] = 1;
  EXPECT_TRUE(partialRunLines(finished, "r.pdf").empty());
  EXPECT_TRUE(partialRunLines(json::array(), "r.pdf").empty());
}

TEST(PartialRunSummary, StoredFileAndItsReport) {
  test::ScratchDir dir;
  EXPECT_TRUE(partialRunSummary(dir.file("missing.run.cbor")).empty());
  // With no workers, cards or stated cause, the heading stands alone and has no brackets after it.
  dir.write("a.run.cbor", jsonToCbor(partialRun(json::array(), json::array(), {{"verdict", "inconclusive"}}).dump()));
  EXPECT_EQ(partialRunSummary(dir.file("a.run.cbor")), std::vector<std::string>{"A PREVIOUS RUN DID NOT FINISH."});
  // The same run is summarised again once this file exists; its presence beside the run is what
  // adds the report line.
  dir.write("a.run.pdf", "%PDF");
  EXPECT_EQ(partialRunSummary(dir.file("a.run.cbor")).back(), "  Report: " + dir.file("a.run.pdf"));
  // The dot in the folder name is not an extension, so ".pdf" is appended. For "a.run.cbor" only
  // the last extension is replaced.
  EXPECT_EQ(pdfPathFor("/x.y/run"), "/x.y/run.pdf");
}

}  // namespace
}  // namespace xk::partial_run_summary_test
