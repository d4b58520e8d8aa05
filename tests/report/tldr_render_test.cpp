#include "report/tldr_render.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/texts.h"
#include "tests/support/temp_dir.h"

namespace xk::tldr_render_test {
namespace {

using nlohmann::json;
using RenderedLines = std::vector<std::pair<int, std::string>>;

// Reduces each rendered line to a pair of number and text, which gtest can compare and print as a
// whole.
RenderedLines rendered(const json& clauses) {
  RenderedLines out;
  for (const TldrLine& line : renderTldr(clauses)) out.emplace_back(line.line, line.text);
  return out;
}

// A null `args` leaves the member out altogether, so a clause without arguments can be told from
// one whose arguments are wrong.
json clause(int line, const char* key, json args = nullptr) {
  json c = {{"line", line}, {"key", key}};
  if (!args.is_null()) c["args"] = std::move(args);
  return c;
}
json count(double n) { return {{"n", n}, {"u", "count"}}; }
// A phrase is a value inside another clause's arguments: it has "k" where a clause has "key", and
// no line number.
json phrase(const char* key, json args = nullptr) {
  json p = {{"k", key}};
  if (!args.is_null()) p["args"] = std::move(args);
  return p;
}
json text(std::string s) { return {{"s", std::move(s)}}; }

// This sentence stands in for an unknown key on the evidence line; the outcome line has its own
// wording below.
const char* const kNotRecognised = "Not recognised by this version.";
const char* const kOutcomeNotRecognised = "Outcome not recognised by this version.";

TEST(TldrRender, ClauseArraysInEnglish) {
  const json fault = clause(1, "tldr.word.fault");
  const json ecc = clause(1, "tldr.head.fault.ecc_during_run", {{"n", count(3)}});
  const std::string ecc_text = "while the check ran, the card's own error correction counted errors it could not correct";
  struct Case {
    const char* what;
    json clauses;
    RenderedLines lines;
  } cases[] = {
      {"candidates joined by then",
       {clause(3, "tldr.act.candidates", {{"list", {{"list", {phrase("tldr.cand.cooling"), phrase("tldr.cand.swap")}}}}})},
       {{3, "Then: check the fans, airflow and dust, then try the card in another computer."}}},
      {"a word alone has no full stop", {clause(1, "tldr.word.no_faults_found")}, {{1, "NO FAULTS FOUND"}}},
      {"word and head", {fault, ecc}, {{1, "FAULTY: " + ecc_text + ": 3."}}},
      {"a head without its argument falls back to .any",
       {fault, clause(1, "tldr.head.fault.ecc_during_run")},
       {{1, "FAULTY: " + ecc_text + "."}}},
      {"an argument of the wrong unit falls back to .any",
       {fault, clause(1, "tldr.head.fault.ecc_during_run", {{"n", {{"n", 3}, {"u", "w"}}}})},
       {{1, "FAULTY: " + ecc_text + "."}}},
      {"a word this build does not know",
       {clause(1, "tldr.word.certified"), clause(1, "tldr.head.fault.vram")},
       {{1, kOutcomeNotRecognised}}},
      {"a head alone ends with a full stop", {clause(1, "tldr.head.fault.vram")}, {{1, "video memory returns wrong data."}}},
      {"an unknown head alone", {clause(1, "tldr.head.future")}, {{1, kOutcomeNotRecognised}}},
      {"a head of another role alone gives no line", {clause(1, "tldr.act.repeat")}, {}},
      {"a head of role 3 under a word",
       {fault, clause(1, "tldr.act.repeat")},
       {{1, "FAULTY: details not recognised by this version."}}},
      {"an unknown head under a word",
       {fault, clause(1, "tldr.head.future")},
       {{1, "FAULTY: details not recognised by this version."}}},
      {"later words and heads of line 1 are ignored",
       {fault, clause(1, "tldr.head.fault.vram"), clause(1, "tldr.word.not_tested"), clause(1, "tldr.head.in_progress")},
       {{1, "FAULTY: video memory returns wrong data."}}},
      {"an unknown key on line 2 and a row of another line",
       {clause(2, "tldr.ev.vram.found", {{"n", count(4)}}), clause(2, "tldr.ev.future"), clause(2, "tldr.act.repeat")},
       {{2, std::string("Video memory errors: 4. ") + kNotRecognised}}},
      {"adjacent duplicates collapse, A B A stays",
       {clause(3, "tldr.act.repeat"), clause(3, "tldr.act.repeat"), clause(3, "tldr.act.candidates", {{"list", {{"list", {phrase("tldr.cand.swap")}}}}}),
        clause(3, "tldr.act.repeat")},
       {{3, "Next: repeat the check. Then: try the card in another computer. Next: repeat the check."}}},
      {"line 0 gives a line per clause, lines in ascending order",
       {clause(4, "tldr.conf", {{"factors", {{"list", {phrase("tldr.conf.f.known_answer")}}}}}),
        clause(0, "tldr.box.isolate"), clause(2, "tldr.ev.vram.hot", {{"hot", count(3)}}), clause(0, "tldr.box.no_load"),
        fault, clause(1, "tldr.head.fault.vram")},
       {{0, "The cards were tested one at a time, so the build's power supply and cooling were not checked."},
        {0, "The cards were not loaded all at once, so the build's power supply and cooling were not checked."},
        {1, "FAULTY: video memory returns wrong data."},
        {2, "Video memory errors on the warm card: 3."},
        {4, "Why this result: the check compares the card's answers with answers known in advance."}}},
      {"lines out of range or of the wrong type are skipped",
       {clause(5, "tldr.act.repeat"), clause(-1, "tldr.act.repeat"), {{"line", 2.0}, {"key", "tldr.ev.vram.any"}},
        {{"line", "2"}, {"key", "tldr.ev.vram.any"}}, {{"line", 2}}, {{"line", 2}, {"key", 7}}, 5, json::array()},
       {}},
      {"an unsigned line", json::parse(R"([{"line": 2, "key": "tldr.ev.vram.any"}])"), {{2, "The video memory check found errors."}}},
      {"phrases nest: others items and where phrases",
       {clause(0, "tldr.box.culprit",
               {{"where", phrase("tldr.where.bus", {{"i", {{"n", 0}, {"u", "code"}}}, {"model", text("RTX 4090")},
                                                    {"vram", {{"n", 24}, {"u", "gb"}}}, {"bus", text("0000:01:00.0")}})},
                {"what", phrase("tldr.head.fault.vram")},
                {"others", {{"list", {phrase("tldr.box.others.item", {{"word", phrase("tldr.word.no_faults_found")}, {"n", count(1)}})}}}}})},
       {{0, "BUILD NOT READY: GPU 0 (RTX 4090, 24\xc2\xa0GB, bus 0000:01:00.0) \xe2\x80\x94 FAULTY: video memory returns wrong data. "
            "The other cards: NO FAULTS FOUND \xe2\x80\x94 1. Next: replace it and check all the cards together again."}}},
      {"a phrase without its prefix gives the .any row",
       {clause(0, "tldr.box.culprit",
               {{"where", phrase("tldr.where.index.any", {{"i", {{"n", 1}, {"u", "code"}}}})},
                {"what", phrase("tldr.head.fault.vram")},
                {"others", {{"list", {phrase("tldr.cand.swap")}}}}})},
       {{0, "BUILD NOT READY: GPU 1 \xe2\x80\x94 FAULTY: video memory returns wrong data. Next: replace it and check all "
            "the cards together again."}}},
      {"a bare prefix is no phrase key",
       {clause(1, "tldr.head.fault.block", {{"block", phrase("tldr.step")}})},
       {{1, "one part of the chip gives wrong results while the rest computes correctly."}}},
  };
  // The line number must be a JSON integer: 2.0 and "2" are skipped. Parsed text stores 2 as
  // unsigned while a C++ int is stored as signed, hence the separate case for a parsed clause;
  // both kinds must be accepted.
  for (const Case& c : cases) EXPECT_EQ(rendered(c.clauses), c.lines) << c.what;
  // Anything but a non-empty array gives no lines, and it must do so without throwing, since the
  // loop catches nothing.
  for (const json& unusable : {json(), json::object(), json::array(), json("x")}) EXPECT_TRUE(rendered(unusable).empty());
}

// The outer braces make an array of one clause, the form renderTldr reads.
json vendorFlag(json vendor) { return {clause(2, "tldr.ev.vendor_flag", {{"vendor", std::move(vendor)}})}; }

TEST(TldrRender, TextValues) {
  const std::string firmware = "This sign comes from the card's firmware, not from the Quenvale check.";
  // The literals are split after \x7f and \x85 because a following C or D would be read as another
  // hex digit. Tab, DEL and the two-byte control character U+0085 each become one question mark,
  // while the accented letter stays. The length limit lies between 200 and 201 letters; a longer,
  // empty or malformed UTF-8 string makes the sentence fall back to "the card's firmware".
  struct Case {
    std::string value;
    std::string line;
  } cases[] = {
      {"NVIDIA", "This sign comes from NVIDIA's firmware, not from the Quenvale check."},
      {"A\tB\x7f" "C\xc2\x85" "D\xc3\xa9", "This sign comes from A?B?C?D\xc3\xa9's firmware, not from the Quenvale check."},
      {std::string(200, 'v'), "This sign comes from " + std::string(200, 'v') + "'s firmware, not from the Quenvale check."},
      {std::string(201, 'v'), firmware},
      {"", firmware},
      {"bad\xe4", firmware},
  };
  for (const Case& c : cases) EXPECT_EQ(rendered(vendorFlag(text(c.value))), (RenderedLines{{2, c.line}})) << c.value;
  // A number under "s" is no text value and takes the same fallback as an unusable string.
  EXPECT_EQ(rendered(vendorFlag(json{{"s", 5}})), (RenderedLines{{2, firmware}}));
}

// Repeats one phrase n times, so that only the length of the list varies.
json candidates(size_t n) {
  json items = json::array();
  for (size_t i = 0; i < n; ++i) items.push_back(phrase("tldr.cand.swap"));
  return {clause(3, "tldr.act.candidates", {{"list", {{"list", items}}}})};
}

TEST(TldrRender, ListsHoldOneToThirtyTwoItems) {
  // A list of 0 or 33 items is refused as a whole and not cut to 32; this row then yields no line
  // at all.
  EXPECT_EQ(rendered(candidates(0)), RenderedLines{});
  EXPECT_EQ(rendered(candidates(33)), RenderedLines{});
  ASSERT_EQ(rendered(candidates(32)).size(), 1u);
  // Equal items within a list are both kept, unlike equal neighbouring clauses of a line.
  EXPECT_EQ(rendered(candidates(2)), (RenderedLines{{3, "Then: try the card in another computer, then try the card in another computer."}}));
}

TEST(TldrRender, OnlyTheFirstSixtyFourElementsAreRead) {
  json clauses = json::array();
  for (int i = 0; i < 70; ++i) clauses.push_back(clause(0, i % 2 ? "tldr.box.no_load" : "tldr.box.isolate"));
  EXPECT_EQ(renderTldr(clauses).size(), 64u);
  // Unusable elements use up the limit too: 64 numbers come first, so the valid clause in 65th
  // place is not reached.
  json late = json::array();
  for (int i = 0; i < 64; ++i) late.push_back(5);
  late.push_back(clause(0, "tldr.box.isolate"));
  EXPECT_TRUE(renderTldr(late).empty());
}

// Each "not checked" clause lists 32 where phrases of one number each: 64 values. After 32 clauses
// the 2048 values are spent; what follows renders only where it needs no value.
TEST(TldrRender, TheValueBudgetEndsWithArgumentFreeRows) {
  // The array has 40 + 3 = 43 elements, below the limit of 64, so what cuts the output here is the
  // value budget.
  json clauses = json::array();
  for (int c = 0; c < 40; ++c) {
    json gpus = json::array();
    // The numbers run on across clauses, which lets the check below tell which clause produced a
    // line: clause 31 starts at 31 * 32 = 992.
    for (int g = 0; g < 32; ++g) gpus.push_back(phrase("tldr.where.index.any", {{"i", {{"n", c * 32 + g}, {"u", "code"}}}}));
    clauses.push_back(clause(0, "tldr.box.not_checked", {{"gpus", {{"list", gpus}}}}));
  }
  clauses.push_back(clause(0, "tldr.box.isolate"));
  clauses.push_back(clause(1, "tldr.word.fault"));
  // Its count can no longer be read, so the head must appear in its ".any" form, without ": 3".
  clauses.push_back(clause(1, "tldr.head.fault.ecc_during_run", {{"n", count(3)}}));
  const RenderedLines lines = rendered(clauses);
  ASSERT_EQ(lines.size(), 34u);
  // rfind with position 0 can match only at the start, so this is a "starts with" check.
  EXPECT_EQ(lines[31].second.rfind("Counted, but not checked by this command: GPU 992, GPU 993, ", 0), 0u);
  EXPECT_EQ(lines[32].second, "The cards were tested one at a time, so the build's power supply and cooling were not checked.");
  EXPECT_EQ(lines[33].second,
            "FAULTY: while the check ran, the card's own error correction counted errors it could not correct.");
}

TEST(TldrRender, KeysMissingFromALanguageRenderAsTheKey) {
  test::TempDir dir;
  // The head is left out on purpose and comes from the English table. The result has no full stop
  // because this "tldr.line1" template has none.
  dir.write("i18n/xx.json", R"({"tldr.word.fault": "DEFEKT", "tldr.line1": "{word} - {head}"})");
  setenv("XK_RESOURCE_DIR", dir.path().c_str(), 1);
  loadLanguage("xx");
  // Every key is in the English table, so a missing one shows through a key of no table.
  EXPECT_EQ(rendered({clause(1, "tldr.word.fault"), clause(1, "tldr.head.fault.vram")}),
            (RenderedLines{{1, "DEFEKT - video memory returns wrong data"}}));
  // A key found in neither table comes back unchanged, which makes the gap visible in the output.
  EXPECT_STREQ(tr("tldr.unit.future"), "tldr.unit.future");
}

// A key matches when a prefix is followed by a dot and something more, so neither the bare
// "tldr.step" nor "tldr.steps.x" passes. A bar separates alternatives, and an empty alternative
// matches nothing; otherwise "" or "|" would let any key through.
TEST(TldrRender, PrefixSpecs) {
  EXPECT_TRUE(keyHasPrefix("tldr.step.gemm", "tldr.step"));
  EXPECT_TRUE(keyHasPrefix("tldr.step.gemm", "tldr.mode|tldr.step"));
  EXPECT_TRUE(keyHasPrefix("tldr.mode.max_power", "tldr.mode|tldr.step"));
  EXPECT_FALSE(keyHasPrefix("tldr.step", "tldr.step"));
  EXPECT_FALSE(keyHasPrefix("tldr.steps.x", "tldr.step"));
  EXPECT_FALSE(keyHasPrefix("tldr.step.gemm", ""));
  EXPECT_FALSE(keyHasPrefix("tldr.step.gemm", "|"));
}

TEST(TldrRender, OutcomeWordStyles) {
  // Guards the dereferences below: an unknown word gives a null pointer, not an empty style.
  ASSERT_NE(outcomeWordStyle("tldr.word.fault"), nullptr);
  EXPECT_STREQ(outcomeWordStyle("tldr.word.fault")->mark, "[x]");
  EXPECT_STREQ(outcomeWordStyle("tldr.word.incomplete")->colour, "blue_grey");
  // An empty mark is a valid style; only a null result means that the word is unknown.
  EXPECT_STREQ(outcomeWordStyle("tldr.word.no_faults_found")->mark, "");
  EXPECT_EQ(outcomeWordStyle("tldr.word.certified"), nullptr);
  EXPECT_EQ(outcomeWordStyle(""), nullptr);
  // A lookup that fails returns the key itself, so a text that differs from its key shows that the
  // word has an English entry.
  for (const OutcomeWordStyle& row : kTldrWords) EXPECT_STRNE(trEnglish(row.key), row.key);
}

}  // namespace
}  // namespace xk::tldr_render_test
