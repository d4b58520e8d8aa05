/*
 * Round-trips the judge's output: what its writers put into a run document has to come back
 * unchanged through the typed reader, and malformed blocks have to read as empty values. Some
 * tests hand a filled struct to one writer and read its JSON back, while the fixture builds a
 * whole run document so that the judge itself produces the block. Parts of the result point into
 * the JSON they were read from, so a test that checks those pointers keeps the document in a named
 * variable. Power rows have their own writer and reader, and the last test also applies them to a
 * card.
 */
#include "judge/stored_assessment.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "hal/inventory/accel_discovery.h"
#include "judge/assessment_reader.h"
#include "judge/assessment.h"
#include "judge/card/finding.h"
#include "judge/run/not_evaluated.h"
#include "judge/exit_class.h"
#include "judge/tldr_word.h"
#include "records/run_document.h"
#include "tests/support/two_card_store.h"

namespace xk::stored_assessment_test {
namespace {

using nlohmann::json;

// Every member of the summary the block's writer writes reads back as it was given.
TEST(StoredAssessment, ReadsBackEverySummaryMemberTheBlockWrites) {
  // The fields get distinct, non-empty values, so a member that is dropped or swapped on the way
  // shows as a mismatch. A field left at its default would compare equal even if it had been lost.
  AssessmentSummary full;
  full.disposition = static_cast<int32_t>(Disposition::non_repairable);
  full.rationale = "the memory returned wrong data";
  full.rationale_key = "vram";
  full.confidence = "high";
  full.stopped_by = "operator";
  full.not_certifiable = "the telemetry was not sane";
  full.not_certifiable_code = "telemetry_sane_flag";
  full.components = {"vram_cell", "fan"};
  full.candidates = {{"vram", "sweep"}, {"fan", "tach"}};
  full.outranked = {"thermal_throttle"};
  // The reader takes the whole document and looks up "assessment" itself, so the block has to be
  // wrapped under that key.
  const StoredAssessment stored = readStoredAssessment({{"assessment", assessmentBlockOf(full)}});
  EXPECT_TRUE(stored.present);
  EXPECT_TRUE(stored.verdict_stated);
  EXPECT_FALSE(stored.cards_listed);  // a run-level summary alone, as blocks before card entries
  const AssessmentSummary& back = stored.summary;
  EXPECT_EQ(back.disposition, full.disposition);
  EXPECT_EQ(back.rationale, full.rationale);
  EXPECT_EQ(back.rationale_key, full.rationale_key);
  EXPECT_EQ(back.confidence, full.confidence);
  EXPECT_EQ(back.stopped_by, full.stopped_by);
  EXPECT_EQ(back.not_certifiable, full.not_certifiable);
  EXPECT_EQ(back.not_certifiable_code, full.not_certifiable_code);
  EXPECT_EQ(back.components, full.components);
  EXPECT_EQ(back.outranked, full.outranked);
  // ASSERT, not EXPECT: the loop below indexes the list, so a wrong size has to end the test here.
  ASSERT_EQ(back.candidates.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back.candidates[i].fault_class, full.candidates[i].fault_class);
    EXPECT_EQ(back.candidates[i].basis, full.candidates[i].basis);
  }
  // The struct above covers one disposition. This covers 0 to 3, since two values sharing one
  // written form would make one of them read back as the other.
  for (int32_t d = 0; d <= 3; ++d) {
    AssessmentSummary s;
    s.disposition = d;
    EXPECT_EQ(readStoredAssessment({{"assessment", assessmentBlockOf(s)}}).summary.disposition, d);
  }
}

// A run written by the run writers, whose assessment the judge wrote: card 1's memory sweep read
// back wrong words and its power reading is suspect, card 0 passed (a memory sweep alone finds no
// fault, and certifies nothing).
class StoredAssessmentOfARun : public test::TwoCardStoreTest {
 protected:
  // With injected, card 1's memory sweep also raises its injection marker, which voids the row.
  json document(bool injected = false) const {
    // The document is built anew on each call from the current m_inventory, so a test that changes
    // the inventory has to do so before calling.
    RunInfo info;
    info.command = "collect";
    info.profile = "stress";
    info.verdict = Status::Fail;
    std::vector<GpuModuleResult> entries;
    for (int32_t gpu = 0; gpu < 2; ++gpu) {
      GpuModuleResult e;
      e.gpu_index = gpu;
      e.status = gpu == 1 ? Status::Fail : Status::Pass;
      // Card 1 reports three mismatches and card 0 none, over the same 2^30 tested bytes, so the
      // sweep result and the suspect power flag are what set the two cards apart.
      e.metrics["vram_sweep_mismatches_count"] = Measurement(gpu == 1 ? 3 : 0);
      e.metrics["vram_tested_bytes_sum"] = Measurement(1073741824.0);
      if (gpu == 1) e.metrics["power_reading_suspect_flag"] = Measurement(1);
      if (gpu == 1 && injected) e.metrics["vram_verify_injected_flag"] = Measurement(1);
      entries.push_back(e);
    }
    // The module as a whole is marked Fail although card 0's entry passed. Card 0 still ends as
    // "certified" below, so the card's own entry decides its outcome, not the module status.
    return buildRunDocumentJson(info, m_inventory, {ModuleResult{"vram", "stress", Status::Fail, 5.0, entries}});
  }
};

// Every key the reader reads of the cards and the box, against what the judge concluded of the
// run: a renamed key in a writer fails here.
TEST_F(StoredAssessmentOfARun, ReadsBackTheCardsAndTheBoxTheJudgeWrote) {
  // The document needs a name that outlives the reading, because the checks below compare pointers
  // held in the result with addresses inside it. Being const, its operator[] cannot insert a
  // missing key.
  const json doc = document();
  const StoredAssessment stored = readStoredAssessment(doc);
  ASSERT_TRUE(stored.present);
  EXPECT_TRUE(stored.verdict_stated);
  EXPECT_TRUE(stored.cards_listed);
  EXPECT_TRUE(stored.cards_stated);
  EXPECT_EQ(stored.exit_class, 2);
  // What the run could not evaluate: it ran no soak, among others, and each caveat reads back with
  // its catalog row's arguments.
  const json& gaps = doc["assessment"]["not_evaluated"];
  ASSERT_EQ(stored.not_evaluated.size(), gaps.size());
  // Guards against an empty pass: with no gaps at all, the loop would check nothing and the sizes
  // would still agree.
  bool no_soak = false;
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    const StoredGap& gap = stored.not_evaluated[i];
    EXPECT_TRUE(gap.object);
    EXPECT_EQ(gap.code, gaps[i]["code"]);
    // The arguments read back as bare numbers without names. The catalog row gives them meaning:
    // args[a] belongs to the key arg_names[a], so the order in the row is part of the contract.
    const CaveatCatalogRow* row = lookupCaveat(gap.code);
    ASSERT_NE(row, nullptr) << gap.code;
    ASSERT_EQ(gap.args.size(), static_cast<std::size_t>(row->arg_count));
    for (int32_t a = 0; a < row->arg_count; ++a) EXPECT_EQ(gap.args[a], gaps[i][row->arg_names[a]].get<double>());
    no_soak = no_soak || gap.code == "no_soak";
  }
  EXPECT_TRUE(no_soak);
  // The run-level summary takes both of its reasons from card 1: the memory fault gives the
  // rationale and disposition, and the suspect power reading gives the not-certifiable code. A
  // fault does not displace the second reason.
  EXPECT_EQ(stored.summary.rationale_key, "vram");
  EXPECT_EQ(stored.summary.disposition, static_cast<int32_t>(Disposition::repairable));
  EXPECT_EQ(stored.summary.not_certifiable_code, "power_reading_suspect_flag");
  ASSERT_EQ(stored.cards.size(), 2u);

  const StoredCard& faulty = stored.cards[1];
  EXPECT_EQ(faulty.outcome, "fault");
  EXPECT_EQ(faulty.kind, "check");
  // tldr_written is the list as stored and tldr its parsed form. Equal sizes show that no line was
  // lost in parsing.
  ASSERT_TRUE(faulty.tldr_written);
  EXPECT_EQ(faulty.tldr_written->size(), faulty.tldr.size());
  EXPECT_NE(std::find(faulty.fired.begin(), faulty.fired.end(), "vram"), faulty.fired.end());
  // One finding has to match on code, effect and source together. Checked one by one, three
  // different findings could satisfy them.
  bool vram_fault = false;
  for (const StoredFinding& f : faulty.findings)
    vram_fault = vram_fault || (f.code == "vram" && f.effect == "fault" && f.source == "route:vram");
  EXPECT_TRUE(vram_fault);
  EXPECT_FALSE(faulty.components.empty());
  ASSERT_FALSE(faulty.tldr.empty());
  EXPECT_EQ(faulty.tldr[0].key, "tldr.word.fault");
  EXPECT_EQ(faulty.tldr[0].line, 1.0);

  const StoredCard& healthy = stored.cards[0];
  EXPECT_EQ(healthy.outcome, "certified");
  EXPECT_EQ(healthy.basis, "route_160");
  EXPECT_TRUE(healthy.reason_classes.empty());
  // A faulty card has no certification basis, and the reader gives that as an empty string.
  EXPECT_EQ(faulty.basis, "");
  EXPECT_EQ(healthy.kind, "check");
  EXPECT_TRUE(healthy.components.empty());
  ASSERT_FALSE(healthy.tldr.empty());
  // The stored outcome is "certified" while the displayed word is no_faults_found. The two are
  // separate values, so the word cannot be taken as a copy of the outcome.
  EXPECT_EQ(healthy.tldr[0].key, "tldr.word.no_faults_found");

  // The readers the reports use say the same through the view.
  const json& cards = doc["assessment"]["cards"];
  // These helpers take the card's raw JSON, not a StoredCard, so agreement here shows that both
  // ways of reading a card reach the same result.
  EXPECT_EQ(tldrOutcomeWordKey(cards[1]), "tldr.word.fault");
  EXPECT_EQ(tldrOutcomeWordKey(cards[0]), "tldr.word.no_faults_found");
  EXPECT_TRUE(faultTouchesStep(cards[1], "vram"));
  EXPECT_FALSE(faultTouchesStep(cards[0], "vram"));
  EXPECT_EQ(firedRuleNames(cards[1]), std::vector<std::string>{"vram"});

  // Each card's index, its simulated mark, and the elements as written for the renderers.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(stored.cards[i].gpu_index, static_cast<int32_t>(i));
    EXPECT_TRUE(stored.cards[i].simulated);
    // Compares addresses, not contents: written points at the element inside doc, so a
    // StoredAssessment must not be used through it once the document is gone.
    EXPECT_EQ(stored.cards[i].written, &cards[i]);
    EXPECT_TRUE(stored.cards[i].voids.empty());
    // The simulated card keeps its memory error counters and remapped rows, and its driver log.
    EXPECT_EQ(stored.cards[i].ras.flags, "read");
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ(stored.cards[i].ras.read, (std::vector<std::string>{"ecc", "row_remap"}));
    EXPECT_TRUE(stored.cards[i].ras.unread.empty());
    EXPECT_EQ(stored.cards[i].ras.log, "collected");
    ASSERT_FALSE(stored.cards[i].tldr.empty());
    EXPECT_EQ(stored.cards[i].tldr[0].written, &cards[i]["tldr"][0]);
  }
  // The run's own summary lines.
  const json& box_lines = doc["assessment"]["box"]["tldr"];
  ASSERT_EQ(stored.box_tldr.size(), box_lines.size());
  // Equal sizes would also hold for two empty lists, which would leave the loop below with nothing
  // to check.
  ASSERT_FALSE(stored.box_tldr.empty());
  for (std::size_t i = 0; i < box_lines.size(); ++i) {
    EXPECT_EQ(stored.box_tldr[i].key, box_lines[i]["key"]);
    EXPECT_EQ(stored.box_tldr[i].line, box_lines[i]["line"].get<double>());
    EXPECT_EQ(stored.box_tldr[i].written, &box_lines[i]);
  }
  // exitClassCode reads the document directly and has to agree with stored.exit_class, checked as
  // 2 above.
  EXPECT_EQ(exitClassCode(doc), 2);
}

// A void record the judge wrote for a card reads back with its scope, code and step.
// A card whose inventory holds RAS findings: the judge writes a finding with its reason class, an
// observation with its args, and a hypothesis of where to look, each read back as written.
TEST_F(StoredAssessmentOfARun, ReadsBackTheObservationsAndHypothesesTheJudgeWrote) {
  // Has to be set before document() is called, since the judge sees the inventory at that point.
  // Both entries carry the same monitor status, yet the first becomes a finding and the second an
  // observation, so the code makes the difference.
  m_inventory.gpus[0].rma_findings = {{"ecc_uncorrected_lifetime", "", RmaStatus::monitor},
                                      {"xid_63", "", RmaStatus::monitor}};
  // The document is a temporary that is gone after this statement, so nothing below may follow a
  // written pointer.
  const StoredAssessment stored = readStoredAssessment(document());
  ASSERT_EQ(stored.cards.size(), 2u);
  const StoredCard& card = stored.cards[0];
  // The same card is "certified" in the test above. The ECC entry alone lowers it to "incomplete",
  // and the finding's reason class "tool" appears on the card as well.
  EXPECT_EQ(card.outcome, "incomplete");
  EXPECT_EQ(card.reason_classes, std::vector<std::string>{"tool"});
  ASSERT_EQ(card.findings.size(), 1u);
  const StoredFinding& finding = card.findings[0];
  EXPECT_TRUE(finding.object);
  EXPECT_EQ(finding.code, "ecc_uncorrected_lifetime");
  EXPECT_EQ(finding.effect, "incomplete");
  EXPECT_EQ(finding.reason_class, "tool");
  EXPECT_EQ(finding.source, "ras:ecc_uncorrected_lifetime");
  ASSERT_EQ(card.observations.size(), 1u);
  const StoredFinding& observation = card.observations[0];
  EXPECT_TRUE(observation.object);
  EXPECT_EQ(observation.code, "xid_63");
  EXPECT_EQ(observation.effect, "observation");
  EXPECT_EQ(observation.source, "ras:xid_63");
  // The number in the code's name is also stored as an argument: xid_63 gives {"code": 63}.
  EXPECT_EQ(observation.args, (json{{"code", 63}}));
  // Two inventory entries give one hypothesis. Its source names the ECC entry, so the observation
  // adds none.
  ASSERT_EQ(card.candidates.size(), 1u);
  EXPECT_TRUE(card.candidates[0].object);
  EXPECT_EQ(card.candidates[0].class_name, "vram_cell");
  EXPECT_EQ(card.candidates[0].subject, "");
  EXPECT_EQ(card.candidates[0].source, "ras:ecc_uncorrected_lifetime");
}

// A caveat with arguments reads back the numbers the caveat writer gave it, in its row's order.
TEST(StoredAssessment, ReadsBackTheCaveatsArguments) {
  const CaveatCatalogRow* row = lookupCaveat("power_cap_below_factory");
  ASSERT_NE(row, nullptr);
  // The lines below use arg_names[0] and arg_names[1], so the row has to have exactly two
  // arguments before they run.
  ASSERT_EQ(row->arg_count, 2);
  json list = json::array();
  addCatalogCaveat(list, *row);
  // The catalog call appends the entry, and the arguments are then set through the row's own
  // names, so this test does not depend on how they are spelled. One is an integer and one a
  // fraction; both read back as double.
  list[0][row->arg_names[0]] = 300;
  list[0][row->arg_names[1]] = 450.5;
  const StoredGap gap = readStoredGap(list[0]);
  EXPECT_EQ(gap.code, "power_cap_below_factory");
  EXPECT_EQ(gap.args, (std::vector<double>{300, 450.5}));
}

// A card far from its siblings: the judge's row reads back with the card, the figure, how far it
// is from the median and of how many peers.
TEST(StoredAssessment, ReadsBackTheSiblingRowsTheJudgeWrote) {
  json per_gpu = json::array();
  // The current list length serves as the index before the row is appended, so the cards are
  // numbered 0 to 3 and the 240 W reading belongs to card 3.
  for (const double watts : {300.0, 301.0, 299.0, 240.0})
    per_gpu.push_back({{"gpu_index", per_gpu.size()}, {"metrics", {{"power_w_mean", watts}}}});
  // A document with nothing but modules is enough for buildAssessment to produce sibling rows.
  const json doc = {{"modules", {{{"module", "burnin"}, {"per_gpu", per_gpu}}}}};
  const StoredAssessment stored = readStoredAssessment({{"assessment", buildAssessment(doc)}});
  // The three cards within 1 W of each other get no row.
  ASSERT_EQ(stored.siblings.size(), 1u);
  const StoredSibling& row = stored.siblings[0];
  EXPECT_TRUE(row.object);
  EXPECT_EQ(row.gpu_index, 3);
  EXPECT_EQ(row.metric, "power_w_mean");
  ASSERT_TRUE(row.pct_from_median);
  // The median includes the card itself: 240, 299, 300, 301 give 299.5, and (240 - 299.5) / 299.5
  // is -19.87 percent. Against the other three alone it would be 300 and -20 percent, outside the
  // tolerance. The peer count of 4 includes the card too.
  EXPECT_NEAR(*row.pct_from_median, -19.87, 0.01);
  EXPECT_EQ(row.peers, 4);
}

// Every member of a card's reliability read that its writer writes, and the readers ask of, reads
// back as it was given.
TEST(StoredAssessment, ReadsBackTheReliabilityReadAsWritten) {
  RasReadStatus written;
  written.read = {"ecc"};
  written.unread = {{"row_remap", "permission_denied"}, {"sram_ecc", "not_recorded"}};
  written.flags = "partly_unread";
  written.log = "not_recorded";
  // The reliability read is reached through a card, so it is wrapped under "ras". The result is
  // kept by value because the card it is taken from is a temporary.
  const StoredRas back = readStoredCard(json{{"ras", rasReadStatusToJson(written)}}).ras;
  EXPECT_EQ(back.read, written.read);
  EXPECT_EQ(back.flags, written.flags);
  EXPECT_EQ(back.log, written.log);
  ASSERT_EQ(back.unread.size(), written.unread.size());
  for (std::size_t i = 0; i < written.unread.size(); ++i) {
    EXPECT_EQ(back.unread[i].cell, written.unread[i].cell);
    EXPECT_EQ(back.unread[i].status, written.unread[i].status);
  }
}

// Every member of a finding and of a hypothesis their writers write reads back as it was given.
TEST(StoredAssessment, ReadsBackEveryFindingAndHypothesisMemberTheWritersWrite) {
  // The finding goes straight from writer to reader with no judging in between, so its values need
  // not be a combination that a run would produce.
  Finding full;
  full.code = "vram";
  full.effect = "fault";
  full.reason_class = "tool";
  full.source = "route:vram";
  full.module = "vram";
  full.stage = "stress";
  full.args = {{"n", 3}};
  const StoredFinding back = readStoredFinding(findingToJson(full));
  EXPECT_TRUE(back.object);
  EXPECT_EQ(back.code, full.code);
  EXPECT_EQ(back.effect, full.effect);
  EXPECT_EQ(back.reason_class, full.reason_class);
  EXPECT_EQ(back.source, full.source);
  EXPECT_EQ(back.module, full.module);
  EXPECT_EQ(back.stage, full.stage);
  EXPECT_EQ(back.args, full.args);

  // One hypothesis names a class and no subject, the other a subject and no class. The empty
  // member has to come back as an empty string in both.
  const std::vector<CandidateEntry> written = {{"vram_cell", "", "route:vram"}, {"", "driver", "worker:crash"}};
  const StoredCard card = readStoredCard(json{{"candidates", candidatesToJson(written)}});
  ASSERT_EQ(card.candidates.size(), written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(card.candidates[i].class_name, written[i].class_name);
    EXPECT_EQ(card.candidates[i].subject, written[i].subject);
    EXPECT_EQ(card.candidates[i].source, written[i].source);
  }
}

TEST_F(StoredAssessmentOfARun, ReadsBackTheVoidsTheJudgeWrote) {
  const StoredAssessment stored = readStoredAssessment(document(true));
  ASSERT_EQ(stored.cards.size(), 2u);
  // The marker is set on card 1 alone, so a void must not spread to the other card of the same
  // module.
  EXPECT_TRUE(stored.cards[0].voids.empty());
  ASSERT_EQ(stored.cards[1].voids.size(), 1u);
  const StoredVoid& v = stored.cards[1].voids[0];
  EXPECT_EQ(v.scope, "row");
  // The void's code is the name of the metric that raised it.
  EXPECT_EQ(v.code, "vram_verify_injected_flag");
  EXPECT_EQ(v.module, "vram");
  EXPECT_EQ(v.stage, "stress");
  EXPECT_TRUE(v.object);
  // The finding of the voided row names its step and stage.
  ASSERT_FALSE(stored.cards[1].findings.empty());
  EXPECT_EQ(stored.cards[1].findings[0].module, "vram");
  EXPECT_EQ(stored.cards[1].findings[0].stage, "stress");
}

// Anything the block holds of the wrong type reads as absent; nothing throws.
TEST(StoredAssessment, MembersOfTheWrongTypeReadAsAbsent) {
  struct Case {
    const char* doc;
    bool present;
    // Empty means that no usable exit class was stored, which is different from a stored class of
    // 0.
    std::optional<int32_t> exit_class;
    std::size_t cards;
    // The flags default to false and are filled by position, so a row has to spell out the earlier
    // ones to reach a later one.
    bool cards_listed = false;
    bool verdict_stated = false;
    bool cards_stated = false;
  };
  // cards_stated is true as soon as the "cards" key exists, even as null or an object;
  // cards_listed also needs it to be an array. The elements 7 and {} both count as cards. A
  // verdict counts as stated when it is a non-empty string. An exit class has to be an integer in
  // range: 3 is taken, while "1", 1.0, 4 and -1 are refused.
  const Case cases[] = {
      {R"([1,2])", false, std::nullopt, 0},
      {R"({"assessment":"x"})", false, std::nullopt, 0},
      {R"({"assessment":{"box":[],"cards":{}}})", true, std::nullopt, 0, false, false, true},
      {R"({"assessment":{"box":{"exit_class":"1"},"cards":[7,{}]}})", true, std::nullopt, 2, true, false, true},
      {R"({"assessment":{"cards":[],"verdict":3}})", true, std::nullopt, 0, true, false, true},
      {R"({"assessment":{"cards":null,"verdict":""}})", true, std::nullopt, 0, false, false, true},
      {R"({"assessment":{"verdict":"no-fault"}})", true, std::nullopt, 0, false, true},
      {R"({"assessment":{"box":{"exit_class":1.0}}})", true, std::nullopt, 0},
      {R"({"assessment":{"box":{"exit_class":4}}})", true, std::nullopt, 0},
      {R"({"assessment":{"box":{"exit_class":-1}}})", true, std::nullopt, 0},
      {R"({"assessment":{"box":{"exit_class":3}}})", true, 3, 0},
  };
  for (const Case& c : cases) {
    // Names the input in a failure message, since the expectations below are the same for all
    // rows.
    SCOPED_TRACE(c.doc);
    const StoredAssessment stored = readStoredAssessment(json::parse(c.doc));
    EXPECT_EQ(stored.present, c.present);
    EXPECT_EQ(stored.exit_class, c.exit_class);
    EXPECT_EQ(stored.cards.size(), c.cards);
    EXPECT_EQ(stored.cards_listed, c.cards_listed);
    EXPECT_EQ(stored.verdict_stated, c.verdict_stated);
    EXPECT_EQ(stored.cards_stated, c.cards_stated);
  }
  const StoredCard card = readStoredCard(json::parse(
      R"({"outcome":3,"kind":null,"observations":[4,{"source":"rule:x"},{"source":[]}],
          "fired":["vram",3,null],"findings":[5,{"source":7,"code":"vram","effect":["fault"]}],
          "components":[{},"fan"],"tldr":["x",{"key":1,"line":"1"},{"key":"tldr.word.fault","line":1.5}]})"));
  // Lists of plain strings drop elements of another type: ["vram", 3, null] leaves just "vram".
  EXPECT_EQ(card.fired, std::vector<std::string>{"vram"});
  // Lists of records keep one entry per stored element, so positions still match the document. The
  // element 5 becomes an empty finding with object false, which tells it apart from a real object
  // with empty members.
  ASSERT_EQ(card.findings.size(), 2u);
  EXPECT_EQ(card.findings[0].code, "");
  EXPECT_EQ(card.findings[1].source, "");
  // A bad member spoils nothing but itself: source 7 and the array effect read as empty, while the
  // code beside them survives.
  EXPECT_EQ(card.findings[1].code, "vram");
  EXPECT_EQ(card.findings[1].effect, "");
  EXPECT_FALSE(card.findings[0].object);
  EXPECT_TRUE(card.findings[1].object);
  EXPECT_EQ(card.outcome, "");
  EXPECT_EQ(card.kind, "");
  ASSERT_EQ(card.observations.size(), 3u);
  EXPECT_EQ(card.observations[0].source, "");
  EXPECT_EQ(card.observations[1].source, "rule:x");
  EXPECT_EQ(card.observations[2].source, "");
  EXPECT_EQ(card.components, std::vector<std::string>{"fan"});
  ASSERT_EQ(card.tldr.size(), 3u);
  EXPECT_EQ(card.tldr[1].key, "");
  // The text "1" is not converted. The line stays unset, so it cannot be mistaken for a stored
  // line number.
  EXPECT_FALSE(card.tldr[1].line);
  EXPECT_EQ(card.tldr[2].line, 1.5);
  EXPECT_TRUE(readStoredCard(json("x")).findings.empty());
  // A card that is no object has nothing to point at, so written is null and has to be checked
  // before it is followed.
  EXPECT_EQ(readStoredCard(json("x")).written, nullptr);

  // Named, not parsed in place, because its address is compared with other.written below.
  const json odd = json::parse(
      R"({"gpu_index":"1","simulated":"yes","voids":[3,{"scope":1,"code":"x"}],"basis":3,"reason_class":["tool",4]})");
  const StoredCard other = readStoredCard(odd);
  // Tests whether a value is set, not whether it is zero: index 0 is a valid card and would count
  // as present.
  EXPECT_FALSE(other.gpu_index);
  EXPECT_FALSE(other.simulated);
  EXPECT_EQ(other.basis, "");
  EXPECT_EQ(other.reason_classes, std::vector<std::string>{"tool"});
  // On a card, reason_class is a list, and a bare string is not taken as a list of one. On a
  // finding the same key holds a single string.
  EXPECT_TRUE(readStoredCard(json::parse(R"({"reason_class":"tool"})")).reason_classes.empty());
  ASSERT_EQ(other.voids.size(), 2u);
  EXPECT_EQ(other.voids[1].scope, "");
  EXPECT_EQ(other.voids[1].code, "x");
  EXPECT_FALSE(other.voids[0].object);
  EXPECT_TRUE(other.voids[1].object);
  EXPECT_EQ(other.voids[1].stage, "");
  EXPECT_EQ(other.written, &odd);
  // A fractional index is cut to its whole part, 1.9 to 1, whereas the exit class refuses even
  // 1.0.
  EXPECT_EQ(readStoredCard(json::parse(R"({"gpu_index":1.9})")).gpu_index, 1);
  const StoredFinding finding =
      readStoredFinding(json::parse(R"({"code":"x","reason_class":1,"module":[],"stage":{},"args":[1]})"));
  EXPECT_EQ(finding.code, "x");
  EXPECT_EQ(finding.reason_class, "");
  EXPECT_EQ(finding.module, "");
  EXPECT_EQ(finding.stage, "");
  // Arguments of the wrong type become an empty object, not null or the stored array.
  EXPECT_EQ(finding.args, json::object());
  EXPECT_FALSE(readStoredFinding(json(3)).object);
  // The JSON key is "class", while the field it fills is class_name.
  const StoredCard hypotheses =
      readStoredCard(json::parse(R"({"candidates":[3,{"class":1,"subject":"s","source":[]}],"observations":{}})"));
  ASSERT_EQ(hypotheses.candidates.size(), 2u);
  EXPECT_FALSE(hypotheses.candidates[0].object);
  EXPECT_TRUE(hypotheses.candidates[1].object);
  EXPECT_EQ(hypotheses.candidates[1].class_name, "");
  EXPECT_EQ(hypotheses.candidates[1].subject, "s");
  EXPECT_EQ(hypotheses.candidates[1].source, "");
  EXPECT_TRUE(hypotheses.observations.empty());
  const StoredRas ras =
      readStoredCard(json::parse(R"({"ras":{"read":["ecc",3],"unread":[5,{"cell":1,"status":"x"}],"flags":2,"log":[]}})")).ras;
  EXPECT_EQ(ras.read, std::vector<std::string>{"ecc"});
  ASSERT_EQ(ras.unread.size(), 2u);
  EXPECT_EQ(ras.unread[1].cell, "");
  EXPECT_EQ(ras.unread[1].status, "x");
  EXPECT_EQ(ras.flags, "");
  EXPECT_EQ(ras.log, "");
  EXPECT_TRUE(readStoredCard(json::parse(R"({"ras":[1]})")).ras.read.empty());

  const StoredAssessment lists = readStoredAssessment(json::parse(
      R"({"assessment":{"not_evaluated":[4,{"code":"power_cap_below_factory","cap_w":"300"},{"code":[]}],
          "siblings":[1,{"gpu_index":2.5,"metric":3,"pct_from_median":"9","peers":[]}]}})"));
  ASSERT_EQ(lists.not_evaluated.size(), 3u);
  EXPECT_FALSE(lists.not_evaluated[0].object);
  EXPECT_TRUE(lists.not_evaluated[0].args.empty());
  // A known code has as many arguments as its catalog row, whatever was stored. The text "300" is
  // not converted, so both places hold 0, which looks the same as a stored 0.
  EXPECT_EQ(lists.not_evaluated[1].args, (std::vector<double>{0, 0}));
  EXPECT_EQ(lists.not_evaluated[2].code, "");
  ASSERT_EQ(lists.siblings.size(), 2u);
  EXPECT_FALSE(lists.siblings[0].object);
  EXPECT_EQ(lists.siblings[1].gpu_index, 2);
  EXPECT_EQ(lists.siblings[1].metric, "");
  // Left unset and not 0, since 0 percent would claim that the card sits exactly at the median.
  EXPECT_FALSE(lists.siblings[1].pct_from_median);
  EXPECT_FALSE(lists.siblings[1].peers);
  EXPECT_TRUE(readStoredAssessment(json::parse(R"({"assessment":{"not_evaluated":{},"siblings":"x"}})"))
                  .not_evaluated.empty());
  EXPECT_TRUE(readStoredAssessment(json::parse(R"({"assessment":{"box":{"tldr":{}}}})")).box_tldr.empty());
  EXPECT_TRUE(readStoredClauses(json("x")).empty());
}

TEST(StoredAssessment, PowerRowsReadBackAsWritten) {
  // One row has an argument and the other an empty object, so both forms have to survive the round
  // trip.
  const std::vector<PromotionRow> rows = {{"power.p1_power_over_limit", "warning-bearing", {{"pct", 111.0}}},
                                         {"power.shortfall_cause", "observation", json::object()}};
  const std::vector<PromotionRow> read = readPromotionRows(promotionRowsToJson(rows));
  ASSERT_EQ(read.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(read[i].id, rows[i].id);
    EXPECT_EQ(read[i].promotion, rows[i].promotion);
    EXPECT_EQ(read[i].args, rows[i].args);
  }
}

// Rows of the wrong shape read as rows that add nothing, or as ones without a promotion or args.
TEST(StoredAssessment, MalformedPowerRowsAreSkipped) {
  // The first three rows have no usable string id and add nothing. The fourth has an id but
  // neither a usable promotion nor arguments, and the fifth lacks just the arguments.
  const json rows = {7,
                     {{"promotion", "warning-bearing"}},
                     {{"id", 5}, {"promotion", "warning-bearing"}},
                     {{"id", "power.collapse"}, {"promotion", 3}, {"args", "x"}},
                     {{"id", "power.reading_suspect"}, {"promotion", "warning-bearing"}}};
  CardFindings card;
  applyPromotions(readPromotionRows(rows), RunFacts{}, card);
  EXPECT_TRUE(readPromotionRows(json::object()).empty());
  // Applied to the card that already holds the earlier results: input that is no list must neither
  // add to them nor clear them.
  applyPromotions(readPromotionRows(json::object()), RunFacts{}, card);
  // Of the five rows, the one without a valid promotion ends as an observation and the
  // "warning-bearing" one as a finding.
  ASSERT_EQ(card.observations.size(), 1u);
  EXPECT_EQ(card.observations[0].code, "power.collapse");
  EXPECT_TRUE(card.observations[0].args.empty());
  ASSERT_EQ(card.findings.size(), 1u);
  EXPECT_EQ(card.findings[0].code, "power.reading_suspect");
}

}  // namespace
}  // namespace xk::stored_assessment_test
