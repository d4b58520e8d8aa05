#include "core/bounded_json.h"

#include <sstream>

#include <gtest/gtest.h>

namespace xk::bounded_json_test {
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

// A key repeated within one object is refused and named; the same key in two objects is not a repeat.
TEST(ParseJsonBoundedUniqueKeys, RefusesAKeyTwiceInOneObject) {
  struct Case {
    const char* text;
    const char* why;  // empty: parsed
  } cases[] = {
      {R"({"a": 1, "a": 2})", "the key \"a\" appears twice in one object"},
      {R"({"cards": [{"vendor": "x", "sm": 1, "sm": 1}]})", "the key \"sm\" appears twice in one object"},
      {R"({"a": {"b": 1}, "b": {"b": 2}, "c": [{"a": 1}, {"a": 2}]})", ""},
      {R"({"a": 1,)", "line 1, column 9: syntax error while parsing object key - unexpected end of input; expected "
                     "string literal"},
  };
  for (const Case& c : cases) {
    std::string why;
    const json doc = parseJsonBoundedUniqueKeys(c.text, why);
    EXPECT_EQ(why, c.why) << c.text;
    EXPECT_EQ(doc.is_discarded(), *c.why != '\0') << c.text;
    EXPECT_EQ(isRepeatedKeyRefusal(why), std::string(c.why).find("appears twice") != std::string::npos) << c.text;
  }
  std::string why;
  EXPECT_EQ(parseJsonBounded(R"({"a": 1, "a": 2})", why), json({{"a", 2}}));  // the lenient readers keep the last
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


// A CBOR integer of major type 0 (unsigned) or 1 (negative: -1 - argument) in a head of eight
// bytes, whatever it needs.
std::string wideInteger(uint8_t major, uint64_t argument) {
  std::string head(1, char(major << 5 | 27));
  for (int shift = 56; shift >= 0; shift -= 8) head.push_back(char(argument >> shift));
  return head;
}

TEST(ReadCborItemBounded, KeepsEveryIntegerExactlyOrRefusesItWithItsPlace) {
  const uint64_t k2p63 = uint64_t(1) << 63;
  const std::string in_map = "\xA1\x61n";  // {"n": ...}
  struct Case {
    const char* what;
    std::string bytes;
    json value;        // what is kept, when it is
    std::string why;   // the refusal, when it is refused
  } cases[] = {
      {"-2^63, the least kept", in_map + wideInteger(1, k2p63 - 1), {{"n", INT64_MIN}}, ""},
      {"-2^63 - 1", in_map + wideInteger(1, k2p63), nullptr,
       "an integer -9223372036854775809 below -2^63 (the least any reader keeps) at /n"},
      {"-2^64, the least CBOR writes", in_map + wideInteger(1, UINT64_MAX), nullptr,
       "an integer -18446744073709551616 below -2^63 (the least any reader keeps) at /n"},
      {"2^64 - 1, the largest CBOR writes", in_map + wideInteger(0, UINT64_MAX), {{"n", UINT64_MAX}}, ""},
      {"5 in a head of eight bytes", in_map + wideInteger(0, 5), {{"n", 5}}, ""},
      {"-5 in a head of eight bytes", in_map + wideInteger(1, 4), {{"n", -5}}, ""},
      {"-5 in a head of two bytes", in_map + "\x38\x04", {{"n", -5}}, ""},
      {"a half-precision float", in_map + std::string("\xF9\x3E\x00", 3), {{"n", 1.5}}, ""},
      // N re-encoded as N - 2^64 deep inside: the pointer names the key, the element and the key.
      {"inside an array inside a map", "\xA1\x61" "a\x82\x01\xA1\x61" "b" + wideInteger(1, UINT64_MAX - 7), nullptr,
       "an integer -18446744073709551609 below -2^63 (the least any reader keeps) at /a/1/b"},
      {"a key with a slash", "\xA1\x63" "a/b" + wideInteger(1, k2p63), nullptr,
       "an integer -9223372036854775809 below -2^63 (the least any reader keeps) at /a~1b"},
      {"an element of a top-level array", std::string("\x82\x00", 2) + wideInteger(1, k2p63), nullptr,
       "an integer -9223372036854775809 below -2^63 (the least any reader keeps) at /1"},
      {"the item itself", wideInteger(1, k2p63), nullptr,
       "an integer -9223372036854775809 below -2^63 (the least any reader keeps) at the top of the item"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::istringstream in(c.bytes);
    std::string why;
    const json read = readCborItemBounded(in, why);
    EXPECT_EQ(why, c.why);
    if (c.why.empty()) {
      EXPECT_EQ(read, c.value);
      EXPECT_EQ(read.dump(), c.value.dump());  // the same type too: -2^63 signed, 2^64 - 1 unsigned
    } else {
      EXPECT_TRUE(read.is_discarded());
      EXPECT_TRUE(isContentRefusal(why));
    }
  }
  // A JSON text's "-0" is an integer 0, no CBOR negative integer.
  EXPECT_EQ(parseJsonBounded("[-0]"), json::array({0}));
}

}  // namespace
}  // namespace xk::bounded_json_test
