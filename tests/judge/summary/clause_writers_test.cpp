#include "judge/summary/clause_writers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace xk {
namespace {

using nlohmann::json;

TEST(ClauseWriters, AClauseWithoutArgumentsHasNoArgsMember) {
  json array;  // null becomes an array
  addTldrClause(array, 0, TldrRow::BoxIsolate, json::object());
  addTldrClause(array, 1, TldrRow::WordFault, json::array());
  addTldrClause(array, 2, TldrRow::EvVramFound, {{"n", numberArg(4, "count", 0)}});
  EXPECT_EQ(array.dump(), R"([{"key":"tldr.box.isolate","line":0},{"key":"tldr.word.fault","line":1},)"
                          R"({"args":{"n":{"n":4,"u":"count"}},"key":"tldr.ev.vram.found","line":2}])");
  EXPECT_TRUE(hasClauseKey(array, TldrRow::WordFault));
  EXPECT_FALSE(hasClauseKey(array, TldrRow::WordNotTested));
  EXPECT_TRUE(hasClauseOnLine(array, 2));
  EXPECT_FALSE(hasClauseOnLine(array, 3));
  json not_array = json::object();
  EXPECT_THROW(addTldrClause(not_array, 0, TldrRow::BoxIsolate), json::type_error);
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

  json array = json::array();
  addClauseOrAny(array, 1, TldrRow::HeadFaultVendorCount, full, TldrRow::HeadFaultVendorCountAny);
  addClauseOrAny(array, 1, TldrRow::HeadFaultVendorCount, missing, TldrRow::HeadFaultVendorCountAny);
  addClauseOrAny(array, 1, TldrRow::HeadFaultVendorCount, not_finite, std::nullopt);
  addClauseOrAny(array, 1, TldrRow::HeadFaultVendorCount, too_big, TldrRow::HeadFaultVendorCountAny,
                 {{"vendor", textArg("AMD")}});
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
  for (const Case& c : cases) EXPECT_EQ(sourcePrefix(c.finding), c.prefix) << c.finding.dump();
}

}  // namespace
}  // namespace xk
