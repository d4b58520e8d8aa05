#include "records/cbor_document.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/scratch_dir.h"

namespace xk {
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

TEST(JsonToCbor, MalformedTextThrows) {
  EXPECT_THROW(jsonToCbor("{\"a\":"), json::parse_error);
  EXPECT_THROW(jsonToCbor("{\"a\":1} // note"), json::parse_error);
}

}  // namespace
}  // namespace xk
