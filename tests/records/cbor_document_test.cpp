#include "records/cbor_document.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/scratch_dir.h"

namespace xk::cbor_document_test {
namespace {

using nlohmann::json;

TEST(LoadRunJson, ExactlyOneCborItemOrNothing) {
  test::ScratchDir dir;
  std::string one = jsonToCbor(R"({"a":[1,2.5,"x"]})");
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case bad[] = {
      {"empty", ""},
      {"two items", one + one},
      {"trailing byte", one + std::string(1, '\0')},
      {"truncated", one.substr(0, one.size() - 1)},
      {"tagged", std::string("\xc1\x01", 2)},
      {"text", "{\"a\":1}"},
  };
  for (const Case& c : bad) {
    dir.write(c.name, c.bytes);
    EXPECT_EQ(loadRunJson(dir.file(c.name)), "") << c.name;
  }
  EXPECT_EQ(loadRunJson(dir.file("missing")), "");

  dir.write("one", one);
  EXPECT_EQ(loadRunJson(dir.file("one")), json::parse(R"({"a":[1,2.5,"x"]})").dump(2));
}

TEST(LoadRunJson, InvalidUtf8IsReplaced) {
  test::ScratchDir dir;
  std::vector<std::uint8_t> bytes = json::to_cbor(json{{"k", "ok"}});
  // Turn "ok" into "o\xff" inside the encoded string.
  bytes[bytes.size() - 1] = 0xff;
  dir.write("bad", std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(loadRunJson(dir.file("bad")), "{\n  \"k\": \"o\xEF\xBF\xBD\"\n}");
}

// The document read without its text is the value its text reads back as, whatever it holds.
TEST(LoadRunDocument, TheValueTheTextReadsBackAs) {
  test::ScratchDir dir;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const json docs[] = {
      json{{"a", {1, -2, 2.5, -0.0, 1e300, "x", nullptr, true}}, {"b", {{"c", 18446744073709551615ull}}}},
      json{{"k\xff", "o\xff\xfe"}, {"v", {nan, 1.0, std::numeric_limits<double>::infinity()}}},
  };
  int n = 0;
  for (const json& doc : docs) {
    const std::vector<std::uint8_t> bytes = json::to_cbor(doc);
    const std::string name = "doc" + std::to_string(n++);
    dir.write(name, std::string(bytes.begin(), bytes.end()));
    std::string refusal;
    const json read = loadRunDocument(dir.file(name), refusal);
    EXPECT_EQ(read, json::parse(loadRunJson(dir.file(name)))) << name;
    EXPECT_EQ(read.dump(2, ' ', false), loadRunJson(dir.file(name))) << name;
    EXPECT_EQ(refusal, "") << name;
  }
  dir.write("bytes", std::string("\xa1\x61k\x41\x00", 5));
  std::string refusal;
  EXPECT_TRUE(loadRunDocument(dir.file("bytes"), refusal).is_discarded());
  EXPECT_EQ(refusal, "a byte string (no document of this program holds one)");
}

// The run file is encoded from the sealed document directly; its bytes must stay those of the
// document's text read back, on every judge fixture and on values the two could treat apart.
TEST(DocumentToCbor, SameBytesAsThroughItsText) {
  std::vector<std::pair<std::string, json>> docs;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(XK_SOURCE_DIR) + "/tests/judge/fixtures")) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path());
    docs.emplace_back(entry.path().filename().string(), json::parse(in));
  }
  ASSERT_GE(docs.size(), 5u);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  docs.emplace_back("numbers", json{{"ints", {0, 23, 24, 255, 256, 65535, 65536, -1, -25, INT64_MIN, INT64_MAX, UINT64_MAX}},
                                    {"floats", {0.0, -0.0, 1.5, 0.1, 65504.0, 1e39, 5e-324, 3.4028234663852886e38}},
                                    {"positive_signed", json(json::number_integer_t(7))}});
  docs.emplace_back("not finite", json{{"v", {nan, inf, -inf, 1.0}}, {"w", {{"x", nan}}}});
  json heads = json::object();
  for (const std::size_t n : {23u, 24u, 255u, 256u, 65535u, 65536u}) {
    heads["string " + std::to_string(n)] = std::string(n, 's');
    heads["array " + std::to_string(n)] = json::array();
    for (std::size_t i = 0; i < n; ++i) heads["array " + std::to_string(n)].push_back(int64_t(i) - 300);
  }
  for (int k = 0; k < 300; ++k) heads["map"]["key " + std::to_string(k)] = k % 2 ? json(k * 0.25) : json(nullptr);
  heads["edges"] = {true, false, nullptr, json::object(), json::array(), -4294967296LL, 4294967295LL, -4294967297LL};
  docs.emplace_back("heads", heads);
  docs.emplace_back("text", json{{"utf8", "Grüße ✓ 日本 \xF0\x9F\x98\x80"}, {"esc", "tab\t\"q\" \\ \x01"}, {"", ""}});
  for (const auto& [name, doc] : docs) EXPECT_EQ(documentToCbor(doc), jsonToCbor(doc.dump(2, ' ', false))) << name;
}

TEST(DocumentToCbor, TextThatIsNotUtf8ThrowsAsTheTextWould) {
  for (const json& doc : {json{{"k\xFF", 1}}, json{{"k", {"ok", "cut \xE2\x82"}}}, json{{"k", "\xED\xA0\x80"}}}) {
    try {
      documentToCbor(doc);
      FAIL() << "no exception";
    } catch (const json::type_error& e) {
      EXPECT_EQ(e.id, 316);
    }
  }
}

TEST(JsonToCbor, MalformedTextThrows) {
  EXPECT_THROW(jsonToCbor("{\"a\":"), json::parse_error);
  EXPECT_THROW(jsonToCbor("{\"a\":1} // note"), json::parse_error);
}

}  // namespace
}  // namespace xk::cbor_document_test
