#include "records/integrity/text_encoding.h"

#include <gtest/gtest.h>

namespace xk::text_encoding_test {
namespace {

std::vector<uint8_t> bytesOf(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  const std::vector<uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hexEncode(bytes), "000fa5ff");
  std::vector<uint8_t> out;
  ASSERT_TRUE(hexDecode("000FA5ff", out));
  EXPECT_EQ(out, bytes);
  for (const char* bad : {"abc", "0g", "zz00", "12 4"}) EXPECT_FALSE(hexDecode(bad, out)) << bad;
  uint8_t exact[2];
  EXPECT_TRUE(hexDecodeExact("a5FF", exact, 2));
  EXPECT_FALSE(hexDecodeExact("a5ff00", exact, 2));
  EXPECT_FALSE(hexDecodeExact("a5f", exact, 2));
}

TEST(Base64Url, EncodesWithoutPadding) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", ""},          {"f", "Zg"},         {"fo", "Zm8"},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64UrlEncode(c.in), c.want) << c.in;
  EXPECT_EQ(base64UrlEncode(std::vector<uint8_t>(64, 0x5a)).size(), 86u);
}

TEST(Base64Url, DecodesStrictly) {
  struct Case {
    const char* in;
    bool ok;
    std::string want;
  } cases[] = {
      {"Zm9vYmFy", true, "foobar"},
      {"Zm8", true, "fo"},
      {"Zm8=", true, "fo"},
      {"Zg==", true, "f"},
      {"-_8", true, "\xfb\xff"},
      {"", true, ""},
      {"Zm+v", false, ""},    // standard alphabet, not URL-safe
      {"Zm/v", false, ""},
      {"Zg==Zg", false, ""},  // text after the padding
      {"Zh", false, ""},      // leftover bits not zero
      {"Zm9", false, ""},     // leftover bits not zero
      {"Zm9vY", false, ""},   // a final group no encoder writes
      {"Zm 8", false, ""},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out = {1, 2, 3};
    EXPECT_EQ(base64UrlDecode(c.in, out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, bytesOf(c.want)) << c.in;
    }
  }
}

TEST(Base64Url, RoundTripsEveryLength) {
  std::vector<uint8_t> bytes;
  for (int n = 0; n < 70; ++n) {
    std::vector<uint8_t> back;
    ASSERT_TRUE(base64UrlDecode(base64UrlEncode(bytes), back)) << n;
    EXPECT_EQ(back, bytes);
    bytes.push_back(uint8_t(n * 37 + 11));
  }
}

}  // namespace
}  // namespace xk::text_encoding_test
