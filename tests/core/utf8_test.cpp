#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xk::utf8_test {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

struct SanitizeCase {
  std::string in;
  std::string want;
};

const std::vector<SanitizeCase>& sanitizeCases() {
  static const std::vector<SanitizeCase> cases = {
      {"", ""},
      {std::string("plain\0ascii", 11), std::string("plain\0ascii", 11)},
      {"\xC3\xA9", "\xC3\xA9"},                          // U+00E9
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},                  // U+20AC
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},          // U+1F600
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},          // U+10FFFF, the last code point
      {"\xC0\x80", kFffd + kFffd},                       // overlong NUL
      {"\xE0\x80\xAF", kFffd + kFffd + kFffd},           // overlong '/'
      {"\xF0\x8F\xBF\xBF", kFffd + kFffd + kFffd + kFffd},  // overlong U+FFFF
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},           // surrogate D800
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\x80", kFffd},                                   // lone continuation byte
      {"\xFF\xFE", kFffd + kFffd},
      {"a\xE2\x82", "a" + kFffd + kFffd},                // sequence cut by the end of text
      {"\xE2\x82" "A\xC3\xA9", kFffd + kFffd + "A\xC3\xA9"},  // broken sequence, then good text
      // Past the eight bytes of ASCII read at once.
      {"12345678\xC3\xA9", "12345678\xC3\xA9"},
      {"1234567\xC3\xA9", "1234567\xC3\xA9"},
      {"12345678abcdefg\xFF", "12345678abcdefg" + kFffd},
      {"\xC3\xA9" "12345678\x80", "\xC3\xA9" "12345678" + kFffd},
  };
  return cases;
}

TEST(SanitizeUtf8, KeepsWellFormedAndReplacesEachBadByte) {
  for (const auto& c : sanitizeCases()) EXPECT_EQ(sanitizeUtf8(c.in), c.want) << c.in;
}

TEST(IsWellFormedUtf8, ExactlyTheTextsThatSanitizingLeavesAlone) {
  for (const auto& c : sanitizeCases()) EXPECT_EQ(isWellFormedUtf8(c.in), c.in == c.want) << c.in;
}

TEST(SanitizeUtf8, OutputIsAFixedPoint) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(char(b));
  const std::string once = sanitizeUtf8(all);
  EXPECT_EQ(sanitizeUtf8(once), once);
}

}  // namespace
}  // namespace xk::utf8_test
