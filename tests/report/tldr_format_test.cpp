#include "report/tldr_format.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/texts.h"
#include "tests/support/temp_dir.h"

namespace xk::tldr_format_test {
namespace {

using nlohmann::json;

const std::string kNbsp = "\xc2\xa0";

std::string formatted(const json& value, const std::string& unit) {
  auto text = formatNumber(value, unit);
  return text ? *text : "<none>";
}

// Each value is formatted with the unit of its "u" unless the case names another.
void expectEnglishNumbers() {
  struct Case {
    json value;
    const char* unit;
    std::string text;
  } cases[] = {
      {{{"n", 1234567.891}, {"u", "w"}, {"d", 2}}, "w", "1,234,567.89" + kNbsp + "W"},
      {{{"n", -0.04}, {"u", "c"}, {"d", 1}}, "c", "0.0" + kNbsp + "\xc2\xb0" "C"},
      {{{"n", 1234.5}, {"u", "w"}, {"d", 1}}, "w", "1,234.5" + kNbsp + "W"},
      {{{"n", 999}, {"u", "count"}}, "count", "999"},
      {{{"n", 1000}, {"u", "count"}}, "count", "1,000"},
      {{{"n", 999999999999999}, {"u", "count"}}, "count", "999,999,999,999,999"},
      {{{"n", 12345}, {"u", "code"}, {"d", 2}}, "code", "12345"},
      {{{"n", -5}, {"u", "c"}}, "c", "-5" + kNbsp + "\xc2\xb0" "C"},
      {{{"n", -0.0}, {"u", "c"}}, "c", "0" + kNbsp + "\xc2\xb0" "C"},
      {{{"n", 2.5}, {"u", "pct"}}, "pct", "2%"},  // printf rounds the tie to even
      {{{"n", 3}, {"u", "count"}, {"d", 0}}, "count", "3"},
      {{{"n", 8}, {"u", "gb"}}, "gb", "8" + kNbsp + "GB"},
      {{{"n", 1e15}, {"u", "count"}}, "count", "<none>"},
      {{{"n", std::nan("")}, {"u", "count"}}, "count", "<none>"},
      {{{"n", 3}, {"u", "count"}, {"d", 4}}, "count", "<none>"},
      {{{"n", 3}, {"u", "count"}, {"d", 1.0}}, "count", "<none>"},
      {{{"n", 3}, {"u", "count"}, {"d", -1}}, "count", "<none>"},
      {{{"n", 3}, {"u", "w"}}, "count", "<none>"},
      {{{"n", "3"}, {"u", "count"}}, "count", "<none>"},
      {{{"u", "count"}}, "count", "<none>"},
      {{{"n", 3}, {"u", "count"}}, "", "<none>"},
      {json::array({3}), "count", "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatted(c.value, c.unit), c.text) << c.value.dump();
}

TEST(TldrFormat, NumbersWithTheirUnits) { expectEnglishNumbers(); }

// The C locale's digits whatever setlocale was given: a comma-decimal locale, compiled into the
// test's own folder, changes nothing.
TEST(TldrFormat, NumbersIgnoreTheProcessLocale) {
  test::TempDir dir;
  const std::string command = "localedef -i de_DE -f UTF-8 " + dir.path() + "/de_DE.UTF-8 >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << "localedef could not compile de_DE.UTF-8";
  setenv("LOCPATH", dir.path().c_str(), 1);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  EXPECT_STREQ(probe, "1,5");  // the locale is in force
  expectEnglishNumbers();
  std::setlocale(LC_ALL, "C");
}

TEST(TldrFormat, ALanguageFileChangesSeparatorsGroupingAndUnits) {
  test::TempDir dir;
  dir.write("i18n/xx.json", R"({"tldr.fmt.group_min": "5", "tldr.fmt.group": ".", "tldr.fmt.decimal": ",",
                               "tldr.unit.w": "{n} Watt", "tldr.list.last": " und "})");
  setenv("XK_RESOURCE_DIR", dir.path().c_str(), 1);
  loadLanguage("xx");
  ASSERT_EQ(currentLanguage(), "xx");
  EXPECT_EQ(groupMinimum(), 5);
  EXPECT_EQ(formatted({{"n", 1234}, {"u", "count"}}, "count"), "1234");
  EXPECT_EQ(formatted({{"n", 12345}, {"u", "count"}}, "count"), "12.345");
  EXPECT_EQ(formatted({{"n", 12345.25}, {"u", "w"}, {"d", 1}}, "w"), "12.345,2 Watt");
  EXPECT_EQ(joinList({"a", "b", "c"}, "and"), "a, b und c");
}

TEST(TldrFormat, GroupMinimumOtherThanOneDigitCountsAsFour) {
  test::TempDir dir;
  setenv("XK_RESOURCE_DIR", dir.path().c_str(), 1);
  for (const char* value : {"10", "x", "0", ""}) {
    dir.write("i18n/xx.json", std::string(R"({"tldr.fmt.group_min": ")") + value + "\"}");
    loadLanguage("xx");
    EXPECT_EQ(groupMinimum(), 4) << value;
  }
}

TEST(TldrFormat, JoinsAndTemplates) {
  EXPECT_EQ(joinList({"a"}, "and"), "a");
  EXPECT_EQ(joinList({"a", "b"}, "and"), "a and b");
  EXPECT_EQ(joinList({"a", "b", "c"}, "and"), "a, b and c");
  EXPECT_EQ(joinList({"a", "b", "c"}, "then"), "a, then b, then c");
  EXPECT_EQ(joinList({"a", "b", "c"}, "semi"), "a; b; c");
  EXPECT_FALSE(joinList({"a"}, ""));
  EXPECT_FALSE(joinList({"a"}, "or"));

  EXPECT_EQ(fillTemplate("{word}: {head}.", {{"head", "H"}}), "{word}: H.");
  EXPECT_EQ(fillTemplate("{a} {a_1} {A} {1x} {a b} {} }{", {{"a", "1"}, {"a_1", "2"}, {"a", "3"}}),
            "1 2 {A} {1x} {a b} {} }{");
  EXPECT_EQ(fillTemplate("{x", {{"x", "1"}}), "{x");
}

TEST(TldrFormat, StatusTagsAndMarks) {
  EXPECT_EQ(statusTag(Status::Pass), "");
  EXPECT_EQ(statusTag(Status::Warning), "[WARN]");
  EXPECT_EQ(statusTag(Status::Fail), "[FAIL]");
  EXPECT_EQ(statusTag(Status::Inconclusive), "[N/A ]");
  EXPECT_EQ(statusTag(static_cast<Status>(7)), "[N/A ]");
  EXPECT_EQ(statusMark(Status::Pass), "PASS");
  EXPECT_EQ(statusMark(static_cast<Status>(7)), "N/A");
}

}  // namespace
}  // namespace xk::tldr_format_test
