#include "judge/summary/clause_writers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "judge/stored_assessment.h"

namespace xk::clause_writers_test {
namespace {

using nlohmann::json;

TEST(ClauseWriters, AClauseWithoutArgumentsHasNoArgsMember) {
  TldrClauses clauses;
  EXPECT_EQ(clausesToJson(clauses).dump(), "[]");  // no clauses are written as an empty array
  addTldrClause(clauses, 0, TldrRow::BoxIsolate, json::object());
  addTldrClause(clauses, 1, TldrRow::WordFault, json::array());
  addTldrClause(clauses, 2, TldrRow::EvVramFound, {{"n", numberArg(4, "count", 0)}});
  EXPECT_EQ(clausesToJson(clauses).dump(), R"([{"key":"tldr.box.isolate","line":0},{"key":"tldr.word.fault","line":1},)"
                                           R"({"args":{"n":{"n":4,"u":"count"}},"key":"tldr.ev.vram.found","line":2}])");
  EXPECT_TRUE(hasClauseKey(clauses, TldrRow::WordFault));
  EXPECT_FALSE(hasClauseKey(clauses, TldrRow::WordNotTested));
  EXPECT_TRUE(hasClauseOnLine(clauses, 2));
  EXPECT_FALSE(hasClauseOnLine(clauses, 3));
  addTldrClause(clauses, 1, TldrRow::HeadFaultVram);
  const std::vector<const TldrClause*> line1 = clausesOnLine(clauses, 1);
  ASSERT_EQ(line1.size(), 2u);
  EXPECT_EQ(line1[0], &clauses[1]);
  EXPECT_EQ(line1[1], &clauses[3]);
  EXPECT_TRUE(clausesOnLine(clauses, 4).empty());
}

TEST(ClauseWriters, NumbersRoundHalfAwayFromZero) {
  struct Case {
    double value;
    const char* unit;
    int decimals;
    const char* stored;
  } cases[] = {
      {2.25, "w", 1, R"({"d":1,"n":2.3,"u":"w"})"},
      {-0.04, "c", 1, R"({"d":1,"n":0.0,"u":"c"})"},
      {2.5, "count", 0, R"({"n":3,"u":"count"})"},
      {-2.5, "c", 0, R"({"n":-3,"u":"c"})"},
      {7.0, "pct", 3, R"({"d":1,"n":7.0,"u":"pct"})"},
      {1799.0 / 60, "min", -1, R"({"n":30,"u":"min"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(numberArg(c.value, c.unit, c.decimals).dump(), c.stored) << c.value;
  EXPECT_FALSE(std::signbit(numberArg(-0.04, "c", 1)["n"].get<double>()));
}

TEST(ClauseWriters, NumberMemberReadsOnlyFiniteNumbersBelowTheLimit) {
  const json holder = {{"big", 1e15}, {"text", "5"}, {"ok", 999999999999999}, {"neg", -3.5}, {"u", 7u}};
  EXPECT_FALSE(numberMember(holder, "big"));
  EXPECT_FALSE(numberMember(holder, "text"));
  EXPECT_FALSE(numberMember(holder, "missing"));
  EXPECT_FALSE(numberMember(json::array({1}), "ok"));
  EXPECT_EQ(numberMember(holder, "ok"), 999999999999999.0);
  EXPECT_EQ(numberMember(holder, "neg"), -3.5);
  EXPECT_EQ(numberMember(holder, "u"), 7.0);
  EXPECT_FALSE(numberMember(json::parse(R"({"x": 1e400})", nullptr, false), "x"));
}

TEST(ClauseWriters, AnIncompleteSetWritesTheFallbackOrNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ArgsBuilder full;
  putNumberArg(full, "n", 3, "count", 0);
  putNumberArg(full, "limit", 8, "count", 0);
  putArg(full, "vendor", textArg("NVIDIA"));
  ArgsBuilder missing = full;
  putArg(missing, "other", std::nullopt);
  ArgsBuilder not_finite;
  putNumberArg(not_finite, "n", nan, "count", 0);
  ArgsBuilder too_big;
  putNumberArg(too_big, "n", 1e15, "count", 0);

  TldrClauses clauses;
  addClauseOrAny(clauses, 1, TldrRow::HeadFaultVendorCount, full, TldrRow::HeadFaultVendorCountAny);
  addClauseOrAny(clauses, 1, TldrRow::HeadFaultVendorCount, missing, TldrRow::HeadFaultVendorCountAny);
  addClauseOrAny(clauses, 1, TldrRow::HeadFaultVendorCount, not_finite, std::nullopt);
  addClauseOrAny(clauses, 1, TldrRow::HeadFaultVendorCount, too_big, TldrRow::HeadFaultVendorCountAny,
                 {{"vendor", textArg("AMD")}});
  const json array = clausesToJson(clauses);
  ASSERT_EQ(array.size(), 3u);
  EXPECT_EQ(array[0]["args"].dump(),
            R"({"limit":{"n":8,"u":"count"},"n":{"n":3,"u":"count"},"vendor":{"s":"NVIDIA"}})");
  EXPECT_EQ(array[1].dump(), R"({"key":"tldr.head.fault.vendor_count.any","line":1})");
  EXPECT_EQ(array[2].dump(), R"({"args":{"vendor":{"s":"AMD"}},"key":"tldr.head.fault.vendor_count.any","line":1})");
}

TEST(ClauseWriters, PhrasesAndLists) {
  EXPECT_EQ(phraseArg(TldrRow::CandSwap).dump(), R"({"k":"tldr.cand.swap"})");
  EXPECT_EQ(phraseArg(TldrRow::CandSwap, json::object()).dump(), R"({"k":"tldr.cand.swap"})");
  EXPECT_EQ(phraseArg(TldrRow::WhereIndexAny, {{"i", numberArg(1, "code", 0)}}).dump(),
            R"({"args":{"i":{"n":1,"u":"code"}},"k":"tldr.where.index.any"})");
  EXPECT_EQ(listArg(json::array({phraseArg(TldrRow::CandSwap)})).dump(), R"({"list":[{"k":"tldr.cand.swap"}]})");
  EXPECT_EQ(textArg("GPU").dump(), R"({"s":"GPU"})");
}

// Each finding as a stored card holds it, read back by the stored card's reader (a source that is
// not text reads as none), then named by its family.
TEST(ClauseWriters, SourcePrefixNamesTheFindingsFamily) {
  struct Case {
    json finding;
    const char* prefix;
  } cases[] = {
      {{{"source", "rule:power.window_miss"}}, "rule:"},
      {{{"source", "routes:x"}}, ""},
      {{{"source", "ras:"}}, "ras:"},
      {{{"source", "ras"}}, ""},
      {{{"source", "host:ram"}}, "host:"},
      {{{"source", "soak:x"}}, ""},
      {{{"source", 5}}, ""},
      {json::object(), ""},
      {json::array({"rule:x"}), ""},
  };
  for (const Case& c : cases) {
    const StoredCard stored = readStoredCard({{"findings", json::array({c.finding})}});
    ASSERT_EQ(stored.findings.size(), 1u) << c.finding.dump();
    EXPECT_EQ(sourcePrefix(makeFinding("", "", "", stored.findings[0].source)), c.prefix) << c.finding.dump();
  }
}

}  // namespace
}  // namespace xk::clause_writers_test
