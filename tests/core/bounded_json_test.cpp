#include "core/bounded_json.h"

#include <sstream>

#include <gtest/gtest.h>

namespace xk {
namespace {

using nlohmann::json;

std::string nestedArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseJsonBounded, AcceptsUpToTheDepthLimitAndNoFurther) {
  EXPECT_EQ(jsonDepth(parseJsonBounded(nestedArrays(kMaxJsonDepth))), kMaxJsonDepth);
  EXPECT_TRUE(parseJsonBounded(nestedArrays(kMaxJsonDepth + 1)).is_discarded());
  // Far past the limit: refused before the structure is built, not a stack overflow.
  EXPECT_TRUE(parseJsonBounded(nestedArrays(1000000)).is_discarded());
}

TEST(ParseJsonBounded, RejectsBadText) {
  for (const char* text : {"", "{", "{\"a\":1} x", "[1,]", "nul"}) {
    EXPECT_TRUE(parseJsonBounded(text).is_discarded()) << text;
  }
  EXPECT_EQ(parseJsonBounded(" {\"b\":[1,2.5,\"x\",null,true]} "),
            json({{"b", {1, 2.5, "x", nullptr, true}}}));
}

TEST(ReadCborItemBounded, ReadsOneItemAndStopsRightAfterIt) {
  std::vector<uint8_t> bytes = json::to_cbor(json{{"a", 1}});
  const size_t first = bytes.size();
  bytes.push_back(0xFF);  // not a valid item start: must stay unread
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(readCborItemBounded(in), json({{"a", 1}}));
  EXPECT_EQ(size_t(in.tellg()), first);
  EXPECT_TRUE(readCborItemBounded(in).is_discarded());
}

TEST(ReadCborItemBounded, RejectsDamage) {
  const std::vector<uint8_t> good = json::to_cbor(json{{"k", "value"}});
  std::vector<uint8_t> deep(kMaxJsonDepth + 1, 0x81);  // arrays of one element, nested
  deep.push_back(0x01);
  std::vector<uint8_t> at_limit(kMaxJsonDepth, 0x81);
  at_limit.push_back(0x01);
  // A text string (major type 3) or byte string (2) of n bytes, 4-byte length.
  auto stringItem = [](uint8_t major, size_t n) {
    std::vector<uint8_t> item = {static_cast<uint8_t>(major << 5 | 26), static_cast<uint8_t>(n >> 24),
                                 static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    item.insert(item.end(), n, 'a');
    return item;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool ok;
  } cases[] = {
      {"empty", {}, false},
      {"half an item", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2), false},
      {"tagged item", {0xC1, 0x1A, 0x00, 0x00, 0x00, 0x01}, false},
      {"tag inside a map", {0xA1, 0x61, 'k', 0xC0, 0x61, 'x'}, false},
      {"too deep", deep, false},
      {"at the depth limit", at_limit, true},
      {"text at the string cap", stringItem(3, kMaxStringBytes), true},
      {"text past the string cap", stringItem(3, kMaxStringBytes + 1), false},
      // No stored document holds a byte string: one of any size is refused.
      {"bytes of one byte", stringItem(2, 1), false},
      {"bytes at the string cap", stringItem(2, kMaxStringBytes), false},
      {"bytes past the string cap", stringItem(2, kMaxStringBytes + 1), false},
      {"a key twice", {0xA2, 0x61, 'k', 0x01, 0x61, 'k', 0x02}, false},
      {"a key twice in an inner map", {0xA1, 0x61, 'a', 0xA2, 0x61, 'k', 0x01, 0x61, 'k', 0x02}, false},
      {"the same key in two maps", {0xA2, 0x61, 'a', 0xA1, 0x61, 'k', 0x01, 0x61, 'k', 0x02}, true},
  };
  for (const auto& c : cases) {
    std::istringstream in(std::string(c.bytes.begin(), c.bytes.end()));
    EXPECT_EQ(!readCborItemBounded(in).is_discarded(), c.ok) << c.what;
  }
}

TEST(ReadCborItemBounded, SaysWhyAndNamesTheBound) {
  auto item = [](std::vector<uint8_t> head, size_t n) {
    head.insert(head.end(), n, 'a');
    return std::string(head.begin(), head.end());
  };
  const size_t over = kMaxStringBytes + 1;
  struct Case {
    std::string bytes;
    std::string why;
    bool refusal;
  } cases[] = {
      {item({0xA1, 0x61, 'u', 0x43}, 3), "a byte string (no document of this program holds one)", true},
      {item({0x7A, uint8_t(over >> 24), uint8_t(over >> 16), uint8_t(over >> 8), uint8_t(over)}, over),
       "a string longer than 16 MiB (the longest any reader takes)", true},
      {std::string(kMaxJsonDepth + 1, '\x81') + "\x01", "nested deeper than 256 levels", true},
      {"\xA2\x61k\x01\x61k\x02", "a map that holds one key twice", true},
      {"\xA1\x61", "at byte 3: syntax error while parsing CBOR string: unexpected end of input", false},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.bytes);
    std::string why;
    EXPECT_TRUE(readCborItemBounded(in, why).is_discarded());
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(isContentRefusal(why), c.refusal) << why;
  }
  std::string why;
  EXPECT_TRUE(parseJsonBounded("{\"a\": [1,", why).is_discarded());
  EXPECT_EQ(why, "line 1, column 10: syntax error while parsing value - unexpected end of input; expected '[', '{', "
                 "or a literal");
  EXPECT_TRUE(parseJsonBounded(nestedArrays(kMaxJsonDepth + 1), why).is_discarded());
  EXPECT_EQ(why, "nested deeper than 256 levels");
}

}  // namespace
}  // namespace xk
