#include "records/cbor_document_view.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "core/bounded_json.h"
#include "records/cbor_document.h"
#include "tests/support/temp_dir.h"

namespace xk::cbor_document_view_test {
namespace {

using nlohmann::json;

// What loadRunDocument gives of these bytes stored as a file.
json loaded(const std::string& bytes) {
  test::TempDir dir;
  std::string refusal;
  return loadRunDocument(dir.write("d.run.cbor", bytes), refusal);
}

std::string cbor(const json& value) {
  const std::vector<std::uint8_t> bytes = json::to_cbor(value);
  return std::string(bytes.begin(), bytes.end());
}

TEST(CborDocumentView, APlainDocumentReadsInPlaceAsTheGeneralReaderReadsIt) {
  const json doc = {
      {"run", {{"profile", "diagnostic"}, {"run_id", "r-1"}, {"soak_override_s", 90.5}}},
      {"numbers", {0, 23, 24, 255, 256, 65535, 65536, std::numeric_limits<std::uint64_t>::max(), -1, -24, -25,
                   std::numeric_limits<std::int64_t>::min(), 0.5, 1e300, -0.0, 3.25e-310}},
      {"texts", {"", "plain", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::string("nul\0inside", 10)}},
      {"flags", {true, false, nullptr}},
      {"empty", {{"array", json::array()}, {"object", json::object()}}},
      {"gpus", {{{"index", 0}, {"model", "RTX 4090"}, {"uuid", "GPU-0"}}}},
  };
  for (const std::string& bytes : {documentToCbor(doc), cbor(doc)}) {
    CborDocumentView view;
    ASSERT_TRUE(view.build(bytes));
    EXPECT_EQ(view.root().toJson(), loaded(bytes));
    EXPECT_EQ(view.root().find("run").find("run_id").text(), "r-1");
    EXPECT_EQ(view.root().find("run").find("soak_override_s").number(), 90.5);
    EXPECT_EQ(view.root().find("gpus").size(), 1u);
    EXPECT_FALSE(view.root().find("run").find("verdict"));
    EXPECT_FALSE(view.root().find("run").find("profile").find("x"));  // not a map
  }
  // The longest string any reader takes.
  const std::string longest = documentToCbor({{"notes", std::string(kMaxStringBytes, 'n')}});
  CborDocumentView view;
  ASSERT_TRUE(view.build(longest));
  EXPECT_EQ(view.root().find("notes").text().size(), kMaxStringBytes);
  EXPECT_EQ(view.root().toJson(), loaded(longest));
}

// Hand-written bytes: the half floats the program's writer never writes, and nesting at the bound.
TEST(CborDocumentView, HalfFloatsAndTheDeepestNestingReadAsTheGeneralReaderReadsThem) {
  std::string deepest;
  for (int i = 0; i < kMaxJsonDepth; ++i) deepest += '\x81';
  deepest += '\x00';
  const std::string cases[] = {
      std::string("\x84\xF9\x3C\x00\xF9\x00\x01\xF9\x80\x00\xF9\x7B\xFF", 13),  // 1, 2^-24, -0, 65504
      std::string("\xA1\x61v\x1B\x00\x00\x00\x01\x00\x00\x00\x00", 12),          // an integer in a longer head
      deepest,
  };
  for (const std::string& bytes : cases) {
    CborDocumentView view;
    ASSERT_TRUE(view.build(bytes));
    EXPECT_EQ(view.root().toJson(), loaded(bytes));
    EXPECT_FALSE(loaded(bytes).is_discarded());
  }
}

// Bytes outside the plain form go to the general reader, which refuses them, replaces what their
// text would, or takes them (keys out of order): the view never decides what they mean.
TEST(CborDocumentView, BytesOutsideThePlainFormAreLeftToTheGeneralReader) {
  std::string too_deep;
  for (int i = 0; i <= kMaxJsonDepth; ++i) too_deep += '\x81';
  too_deep += '\x00';
  std::string too_long = "\x7A\x01\x00\x00\x01";
  too_long += std::string(kMaxStringBytes + 1, 'x');
  const struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"nothing", ""},
      {"not CBOR", "not cbor"},
      {"a byte string", std::string("\x41\x00", 2)},
      {"a tag", std::string("\xC1\x00", 2)},
      {"bytes after the item", std::string("\xA0\x00", 2)},
      {"cut short", std::string("\x82\x01", 2)},
      {"a count beyond the bytes", std::string("\x9A\x7F\xFF\xFF\xFF\x00", 6)},
      {"an indefinite array", std::string("\x9F\x01\xFF", 3)},
      {"an indefinite map", std::string("\xBF\x61" "a\x01\xFF", 5)},
      {"an indefinite text", std::string("\x7F\x61" "a\xFF", 4)},
      {"keys out of order", std::string("\xA2\x61" "b\x01\x61" "a\x02", 7)},
      {"a key twice", std::string("\xA2\x61" "a\x01\x61" "a\x02", 7)},
      {"a key that is not text", std::string("\xA1\x01\x02", 3)},
      {"an undefined value", std::string("\xF7", 1)},
      {"a simple value", std::string("\xF8\x20", 2)},
      {"a half infinity", std::string("\xF9\x7C\x00", 3)},
      {"a float NaN", std::string("\xFA\x7F\xC0\x00\x00", 5)},
      {"a double infinity", std::string("\xFB\x7F\xF0\x00\x00\x00\x00\x00\x00", 9)},
      {"text that is not UTF-8", std::string("\x62\xC3\x28", 3)},
      {"a key that is not UTF-8", std::string("\xA1\x61\xFF\x01", 4)},
      {"an integer below -2^63", std::string("\x3B\x80\x00\x00\x00\x00\x00\x00\x00", 9)},
      {"a string longer than any reader takes", too_long},
      {"nesting deeper than any reader takes", too_deep},
  };
  for (const Case& c : cases) {
    CborDocumentView view;
    EXPECT_FALSE(view.build(c.bytes)) << c.what;
    EXPECT_FALSE(view.root()) << c.what;
  }
}

TEST(CborDocumentView, AViewBuiltAgainHoldsOnlyTheLatestDocument) {
  const std::string first = documentToCbor({{"a", {1, 2, 3}}});
  const std::string second = documentToCbor({{"b", "text"}});
  CborDocumentView view;
  ASSERT_TRUE(view.build(first));
  ASSERT_TRUE(view.build(second));
  EXPECT_EQ(view.root().toJson(), json({{"b", "text"}}));
  EXPECT_FALSE(view.build("not cbor"));
  EXPECT_FALSE(view.root());
}

}  // namespace
}  // namespace xk::cbor_document_view_test
