#include "judge/summary/clause_catalog.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "core/texts.h"

namespace xk::clause_catalog_test {
namespace {

std::string_view keyAt(size_t i) { return tldrClauseCatalog()[i].key; }

TEST(ClauseCatalog, SortedByBytesWithNoKeyTwice) {
  for (size_t i = 1; i < kTldrClauseCount; ++i) EXPECT_LT(keyAt(i - 1), keyAt(i)) << keyAt(i);
  // Bytewise: '-' (0x2d) sorts before 'i', and a key that is a prefix of another sorts first.
  auto index = [](std::string_view key) { return findClauseSpec(key) - tldrClauseCatalog(); };
  EXPECT_LT(index("tldr.step.gfx-verify"), index("tldr.step.interconnect"));
  EXPECT_LT(index("tldr.step.sm-check"), index("tldr.step.sm-check-cold"));
  EXPECT_EQ(index("tldr.act.candidates"), 0);
  EXPECT_EQ(rowKey(TldrRow::WordNotTested), std::string_view("tldr.word.not_tested"));
  EXPECT_EQ(static_cast<size_t>(TldrRow::WordNotTested), kTldrClauseCount - 1);
}

TEST(ClauseCatalog, LookupFindsWholeKeysOnly) {
  ASSERT_NE(findClauseSpec("tldr.where.index"), nullptr);
  ASSERT_NE(findClauseSpec("tldr.where.index.any"), nullptr);
  EXPECT_NE(findClauseSpec("tldr.where.index"), findClauseSpec("tldr.where.index.any"));
  for (const char* absent : {"tldr.where", "tldr.head.certified", "tldr.word.certified", "", "tldr.where.index.", "zzz"})
    EXPECT_EQ(findClauseSpec(absent), nullptr) << absent;
  for (size_t i = 0; i < kTldrClauseCount; ++i) EXPECT_EQ(findClauseSpec(keyAt(i)), tldrClauseCatalog() + i);
  EXPECT_EQ(anySibling("tldr.head.fault.ecc_during_run")->key, std::string_view("tldr.head.fault.ecc_during_run.any"));
  EXPECT_EQ(anySibling("tldr.head.fault.vram"), nullptr);
  EXPECT_EQ(anySibling("tldr.act.crash.any"), nullptr);
}

TEST(ClauseCatalog, ARowTakesANumberOnlyThroughANumberArgument) {
  EXPECT_TRUE(rowTakesNumber(TldrRow::ObsP1));           // numbers only
  EXPECT_TRUE(rowTakesNumber(TldrRow::ObsSoakShortened));  // numbers and a phrase
  EXPECT_FALSE(rowTakesNumber(TldrRow::ObsWatchdog));    // a phrase only
  EXPECT_FALSE(rowTakesNumber(TldrRow::ObsPowerBrakeAny));
  EXPECT_FALSE(rowTakesNumber(TldrRow::ObsUnclear));
}

TEST(ClauseCatalog, CountsByRoleArgumentCountAndKind) {
  std::map<std::string, int> roles, kinds;
  std::map<int64_t, int> counts;
  for (size_t i = 0; i < kTldrClauseCount; ++i) {
    const TldrClauseSpec& row = tldrClauseCatalog()[i];
    ++roles[clauseRoleName(row.role)];
    ++counts[row.arg_count];
    for (int64_t a = 0; a < 4; ++a) {
      const TldrArgSpec& arg = row.args[a];
      if (a < row.arg_count) {
        ++kinds[arg.kind];
        EXPECT_EQ(std::string_view(arg.unit).empty(), std::string_view(arg.kind) != "number") << row.key;
        EXPECT_EQ(std::string_view(arg.key_prefix).empty(),
                  std::string_view(arg.kind) != "phrase" && std::string_view(arg.kind) != "list")
            << row.key;
        EXPECT_EQ(std::string_view(arg.joiner).empty(), std::string_view(arg.kind) != "list") << row.key;
      } else {
        EXPECT_STREQ(arg.name, "") << row.key;
      }
    }
  }
  EXPECT_EQ(roles, (std::map<std::string, int>{{"phrase", 142}, {"3", 81}, {"1", 70}, {"2", 26}, {"format", 23},
                                               {"0", 18}, {"word", 7}, {"4", 2}}));
  EXPECT_EQ(counts, (std::map<int64_t, int>{{0, 253}, {1, 80}, {2, 17}, {3, 14}, {4, 5}}));
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"number", 88}, {"phrase", 46}, {"list", 16}, {"text", 13}, {"slot", 13}}));
}

TEST(ClauseCatalog, EveryAnyRowHasABaseWhoseArgumentsItRepeats) {
  int any_rows = 0;
  for (size_t i = 0; i < kTldrClauseCount; ++i) {
    const TldrClauseSpec& row = tldrClauseCatalog()[i];
    const std::string_view key = row.key;
    if (key.size() < 4 || key.substr(key.size() - 4) != ".any") continue;
    ++any_rows;
    const TldrClauseSpec* base = findClauseSpec(key.substr(0, key.size() - 4));
    ASSERT_NE(base, nullptr) << key;
    EXPECT_EQ(base->role, row.role) << key;
    for (int64_t a = 0; a < row.arg_count; ++a) {
      bool found = false;
      for (int64_t b = 0; b < base->arg_count; ++b) {
        const TldrArgSpec &x = row.args[a], &y = base->args[b];
        found |= std::string_view(x.name) == y.name && std::string_view(x.kind) == y.kind &&
                 std::string_view(x.unit) == y.unit && std::string_view(x.key_prefix) == y.key_prefix &&
                 std::string_view(x.joiner) == y.joiner;
      }
      EXPECT_TRUE(found) << key << " argument " << row.args[a].name;
    }
  }
  EXPECT_EQ(any_rows, 71);
}

TEST(ClauseCatalog, EveryRowHasAnEnglishTextNamingItsArguments) {
  for (size_t i = 0; i < kTldrClauseCount; ++i) {
    const TldrClauseSpec& row = tldrClauseCatalog()[i];
    const std::string text = trEnglish(row.key);
    ASSERT_NE(text, row.key) << "no English text for " << row.key;
    // Every argument that is not a slot appears in the text ("{name}"), so nothing stored is lost.
    for (int64_t a = 0; a < row.arg_count; ++a)
      EXPECT_NE(text.find(std::string("{") + row.args[a].name + "}"), std::string::npos) << row.key;
  }
  // The ten summary texts that are no row, and so never stand in a clause.
  for (const char* key : {"tldr.head.anomaly.link", "tldr.head.certified.any", "tldr.word.anomaly", "tldr.word.certified"}) {
    EXPECT_STRNE(trEnglish(key), key);
    EXPECT_EQ(findClauseSpec(key), nullptr);
  }
}

}  // namespace
}  // namespace xk::clause_catalog_test
