#include "report/card_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace xk::card_lines_test {
namespace {

using nlohmann::json;

json fault() {
  return json::array({{{"line", 1}, {"key", "tldr.word.fault"}}, {{"line", 1}, {"key", "tldr.head.fault.vram"}},
                      {{"line", 3}, {"key", "tldr.act.crash.single.any"}}});
}
json clean() {
  return json::array({{{"line", 1}, {"key", "tldr.word.no_faults_found"}}, {{"line", 1}, {"key", "tldr.head.no_faults_found.any"}}});
}

json twoCards() {
  const json box = json::parse(R"([{"line": 0, "key": "tldr.box.isolate"},
      {"line": 0, "key": "tldr.box.card.any", "args": {"where": {"k": "tldr.where.index.any", "args": {"i": {"n": 0, "u": "code"}}},
                                                      "word": {"k": "tldr.word.fault"}}}])");
  return {{"gpus", {{{"index", 0}, {"model", "RTX 4090"}}, {{"index", 1}}}},
          {"assessment", {{"box", {{"tldr", box}}}, {"cards", {{{"gpu_index", 0}, {"tldr", fault()}}, {{"gpu_index", 1}, {"tldr", clean()}}}}}}};
}

TEST(CardLines, TwoCardsUnderTheirHeadings) {
  const json doc = twoCards();
  EXPECT_EQ(renderCardLines(buildCardLines(doc), false, 100),
            "  The cards were tested one at a time, so the build's power supply and cooling were not checked.\n"
            "\n"
            "  GPU 0 - RTX 4090\n"
            "    [x] FAULTY: video memory returns wrong data.\n"
            "    Next: repeat; if it happens again, send the report to the Quenvale developers.\n"
            "\n"
            "  GPU 1\n"
            "    NO FAULTS FOUND: in the checks that ran.\n");
  EXPECT_EQ(formatOutcomeLines(doc, 100), "\n  To send the report to the Quenvale developers: quenvale diagnose\n");
}

TEST(CardLines, ALoneCardKeepsTheBoxCardLineAndIndentsTwo) {
  json doc = twoCards();
  doc["assessment"]["cards"].erase(1);
  EXPECT_EQ(renderCardLines(buildCardLines(doc), true, 100),
            "  The cards were tested one at a time, so the build's power supply and cooling were not checked.\n"
            "  GPU 0 \xe2\x80\x94 FAULTY.\n"
            "  \x1b[1;97;41m[x]\x1b[0m FAULTY: video memory returns wrong data.\n"
            "  Next: repeat; if it happens again, send the report to the Quenvale developers.\n");
  EXPECT_EQ(formatOutcomeLines(doc, 100), "  To send the report to the Quenvale developers: quenvale diagnose\n");
}

TEST(CardLines, ASimulatedCardSaysSoOnItsOutcomeLine) {
  json doc = twoCards();
  doc["assessment"]["cards"][1]["simulated"] = true;
  doc["assessment"]["cards"][0]["simulated"] = false;
  EXPECT_EQ(renderCardLines(buildCardLines(doc), false, 200),
            "  The cards were tested one at a time, so the build's power supply and cooling were not checked.\n"
            "\n"
            "  GPU 0 - RTX 4090\n"
            "    [x] FAULTY: video memory returns wrong data.\n"
            "    Next: repeat; if it happens again, send the report to the Quenvale developers.\n"
            "\n"
            "  GPU 1\n"
            "    NO FAULTS FOUND: in the checks that ran. -- a simulated card: no evidence about any real card\n");
}

TEST(CardLines, HeadingsFallbacksAndNoConclusion) {
  json doc = twoCards();
  doc["assessment"]["cards"][1].erase("gpu_index");
  doc["assessment"]["cards"][0]["tldr"] = clean();
  const std::vector<CardLine> lines = buildCardLines(doc);
  EXPECT_EQ(lines.back().gpu_index, -1);
  bool unknown_heading = false;
  for (const CardLine& l : lines) unknown_heading |= l.line_no == -1 && l.text == "GPU ?";
  EXPECT_TRUE(unknown_heading);
  EXPECT_EQ(formatOutcomeLines(doc, 100), "");
  EXPECT_EQ(renderCardLines(buildCardLines(json::object()), false, 100), "  No conclusion recorded.\n");
  // A card written before summaries had them shows its word and the head that says so.
  const json legacy = {{"assessment", {{"cards", {{{"gpu_index", 0}, {"outcome", "not_tested"}}}}}}};
  EXPECT_EQ(renderCardLines(buildCardLines(legacy), false, 100),
            "  [-] NO RESULT: this report was written before the short summary existed, so the reasons are not\n"
            "      spelled out.\n");
  EXPECT_EQ(findGpuRecord(doc, 5), json::object());
  EXPECT_EQ(cardHeading(doc, 1), "GPU 1");
}

}  // namespace
}  // namespace xk::card_lines_test
