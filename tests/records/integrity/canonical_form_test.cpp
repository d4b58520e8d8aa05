#include "records/integrity/canonical_form.h"

#include <cfloat>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <cstdint>
#include <limits>

#include <sched.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/sha256.h"
#include "tests/support/run_capture.h"
#include "tests/support/scratch_dir.h"

namespace xk::canonical_form_test {
namespace {

using nlohmann::json;

std::string v3Text(double x) {
  json j = x;
  canonV3(j);
  return j.is_string() ? j.get<std::string>() : "<not a string>";
}

TEST(CanonV3, FloatTexts) {
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {1.0, "1.00000000000000e+0"},
      {42.0, "4.20000000000000e+1"},
      {0.5, "5.00000000000000e-1"},
      {0.1, "1.00000000000000e-1"},
      {1.0 / 3.0, "3.33333333333333e-1"},
      {-2.5, "-2.50000000000000e+0"},
      {0.0, "0.00000000000000e+0"},
      {-0.0, "-0.00000000000000e+0"},
      {1e-7, "1.00000000000000e-7"},
      {1e100, "1.00000000000000e+100"},
      {5e-324, "4.94065645841247e-324"},
      {1e14 + 0.5, "1.00000000000000e+14"},  // exact tie, rounds to the even digit
      {1e14 + 1.5, "1.00000000000002e+14"},  // exact tie, rounds to the even digit
      {0.30000000000000004, "3.00000000000000e-1"},
      {DBL_MAX, "1.79769313486232e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(v3Text(c.x), c.want) << c.x;
}

TEST(FormatScientific14, RawTextsAndNonFinite) {
  const double quiet = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {1.0, "1.00000000000000e+00"},
      {1e100, "1.00000000000000e+100"},
      {-1e-300, "-1.00000000000000e-300"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::fabs(quiet), "nan"},
      {std::numeric_limits<double>::signaling_NaN(), "nan(snan)"},
      {-std::fabs(quiet), "-nan(ind)"},
  };
  for (const auto& c : cases) {
    char buf[40];
    formatScientific14(c.x, buf, sizeof buf);
    EXPECT_STREQ(buf, c.want);
  }
  char small[6];
  formatScientific14(-2.5, small, sizeof small);
  EXPECT_STREQ(small, "-2.50");
}

// %.14e as the standard library writes it (exact binary value, ties to even), sign bit first.
std::string libraryScientific14(double x) {
  char buf[48];
  std::size_t len = 0;
  if (std::signbit(x)) buf[len++] = '-';
  const auto res = std::to_chars(buf + len, buf + sizeof buf, std::fabs(x), std::chars_format::scientific, 14);
  return std::string(buf, res.ptr);
}

// The double and integer arithmetic behind the common range must give the library's text for every
// finite double: random bit patterns, a log-uniform spread past both ends of that range, the
// neighbours of each power of ten, and the exact ties that only arise from 1e14 upwards.
TEST(FormatScientific14, AgreesWithTheLibraryOnFiniteDoubles) {
  std::mt19937_64 random(20261216);
  std::vector<double> values;
  for (int i = 0; i < 200000; ++i) {
    const uint64_t bits = random();
    double x = 0;
    std::memcpy(&x, &bits, sizeof x);
    if (std::isfinite(x)) values.push_back(x);
  }
  std::uniform_real_distribution<double> exponent(-10.0, 39.0);
  for (int i = 0; i < 300000; ++i) values.push_back(std::pow(10.0, exponent(random)));
  for (int k = -10; k <= 39; ++k) {
    double x = std::pow(10.0, k);
    for (int i = 0; i < 4; ++i) x = std::nextafter(x, 0.0);
    for (int i = 0; i < 9; ++i, x = std::nextafter(x, HUGE_VAL)) values.push_back(x);
  }
  std::uniform_int_distribution<uint64_t> whole(100000000000000ull, (uint64_t(1) << 53) - 1);
  for (int i = 0; i < 100000; ++i) {
    const uint64_t n = whole(random);
    values.push_back(double(n / 10 * 10 + 5));  // a tie once past 1e15
    values.push_back(double(n % 1000000000000000ull) + 0.5);  // a tie below 1e15
  }
  int wrong = 0;
  for (const double x : values) {
    for (const double v : {x, -x}) {
      char buf[48];
      formatScientific14(v, buf, sizeof buf);
      if (buf != libraryScientific14(v) && ++wrong <= 10) ADD_FAILURE() << libraryScientific14(v) << " written " << buf;
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(TrimExponentZeros, Texts) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"1.5e+00", "1.5e+0"}, {"2.0e-05", "2.0e-5"}, {"7e5", "7e+5"},     {"12.5", "12.5"},
      {"1.0E+100", "1.0E+100"}, {"3.10e-000", "3.10e-0"}, {"9e", "9e+0"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimExponentZeros(c.in), c.want) << c.in;
}

TEST(CanonicalText, WorkedExample) {
  const json doc = {{"b", 1.5}, {"a", {1, "x"}}, {"integrity", {{"hash", "anything"}}}};
  EXPECT_EQ(canonicalText(doc, kCanonV3),
            "{\n  \"a\": [\n    1,\n    \"x\"\n  ],\n  \"b\": \"1.50000000000000e+0\"\n}\n");
  EXPECT_EQ(canonicalText(json::object(), kCanonV3), "{}\n");
}

// Digests computed independently (Python: json.dumps with sorted keys and indent 2 over the
// '%.14e' texts, then hashlib.sha256), pinned here.
TEST(CanonicalHash, MatchesIndependentDigests) {
  const char* rich = R"({"tool": {"name": "quenvale", "version": "0.1.0"},
    "run": {"id": "20261216T043251Z-bench-7f3a", "note": "Grüße ✓ 日本"},
    "gpus": [{"index": 0, "temp_c": 71.25, "clock_mhz": 1950, "power_w": -0.0, "tiny": 5e-324,
              "ratio": 0.30000000000000004, "big": 1e100, "neg": -2.5e-7, "tie": 100000000000000.5,
              "flags": [true, false, null], "empty_obj": {}, "empty_arr": []}],
    "integrity": {"hash": "x", "canonical_algo": "xk-canon-3"},
    "B": 3, "a": 3.0, "esc": "tab\tquote\"back\\ctl\u0001/"})";
  struct Case {
    const char* doc;
    const char* digest;
  } cases[] = {
      {R"({"b": 1.5, "a": [1, "x"], "integrity": 7})",
       "ffe59ddd623328dc685c0425e82d5e8e4598d0f2cb83c9abe3b033bcc0003f9e"},
      {"{}", "ca3d163bab055381827226140568f3bef7eaac187cebd76878e0b63e9e442356"},
      {rich, "2654b31f1a174c6356c02fa974637c80c0e48e928dad1f30f71be4d43b095a25"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalHash(json::parse(c.doc), kCanonV3), c.digest) << c.doc;
}

TEST(CanonicalHash, WhatChangesTheHashAndWhatDoesNot) {
  const auto h = [](const json& doc) { return canonicalHash(doc, kCanonV3); };
  const json base = {{"x", 1}};
  // Integer 3 and float 3.0 differ; so do 0.0 and -0.0.
  EXPECT_NE(h({{"v", 3}}), h({{"v", 3.0}}));
  EXPECT_NE(h({{"v", 0.0}}), h({{"v", -0.0}}));
  // A float and the string of its canonical text hash alike.
  EXPECT_EQ(h({{"v", 1.5}}), h({{"v", "1.50000000000000e+0"}}));
  // Only the top-level "integrity" is left out.
  EXPECT_EQ(h(base), h({{"x", 1}, {"integrity", {{"hash", "h"}}}}));
  EXPECT_NE(h({{"x", {{"integrity", 1}}}}), h({{"x", json::object()}}));
  // Insertion order never matters; key bytes order "B" before "a".
  json forward = json::object();
  forward["a"] = 1;
  forward["B"] = 2;
  json backward = json::object();
  backward["B"] = 2;
  backward["a"] = 1;
  EXPECT_EQ(h(forward), h(backward));
  EXPECT_LT(canonicalText(forward, kCanonV3).find("\"B\""), canonicalText(forward, kCanonV3).find("\"a\""));
  // An unknown form name hashes by version 3.
  EXPECT_EQ(canonicalHash({{"v", 0.1}}, ""), h({{"v", 0.1}}));
  // The 15th significant digit counts, the 16th does not.
  EXPECT_NE(h({{"v", 1.23456789012345}}), h({{"v", 1.23456789012346}}));
  EXPECT_EQ(h({{"v", 1.234567890123451}}), h({{"v", 1.234567890123452}}));
}

TEST(CanonicalText, NonFiniteFloatsStayNumbersAndDumpAsNull) {
  const json doc = {{"n", std::numeric_limits<double>::quiet_NaN()},
                    {"i", -std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(canonicalText(doc, kCanonV3), "{\n  \"i\": null,\n  \"n\": null\n}\n");
  EXPECT_EQ(canonicalText(doc, kCanonV2), canonicalText(doc, kCanonV3));
}

TEST(CanonV2, RoundsToFifteenDigitsAndKeepsNumbers) {
  struct Case {
    double x;
    double want;
  } cases[] = {
      {0.30000000000000004, 0.3},
      {1.234567890123456789, 1.23456789012346},
      {5e-324, 5e-324},
      {DBL_MAX, DBL_MAX},  // rounding would carry it past the largest double: kept
      {-0.0, -0.0},
  };
  for (const auto& c : cases) {
    json j = {{"v", c.x}};
    canonV2(j);
    ASSERT_TRUE(j["v"].is_number_float());
    EXPECT_EQ(j["v"].get<double>(), c.want) << c.x;
    EXPECT_EQ(std::signbit(j["v"].get<double>()), std::signbit(c.want));
  }
  const json doc = {{"r", 0.30000000000000004}, {"n", 7}};
  EXPECT_EQ(canonicalText(doc, kCanonV2), "{\n  \"n\": 7,\n  \"r\": 0.3\n}\n");
}

TEST(CanonicalText, VersionsAgreeWithoutFloats) {
  const json doc = {{"s", "text"}, {"list", {1, -2, true, nullptr}}, {"o", {{"k", "v"}}}};
  EXPECT_EQ(canonicalText(doc, kCanonV2), canonicalText(doc, kCanonV3));
}

TEST(CanonicalHash, RefusesANonObject) {
  try {
    canonicalHash(json::array({1, 2}), kCanonV3);
    FAIL() << "no exception";
  } catch (const json::type_error& e) {
    EXPECT_EQ(e.id, 307);
    EXPECT_NE(std::string(e.what()).find("cannot use erase() with array"), std::string::npos);
  }
}

TEST(SanitizeStringValues, CleansValuesNotKeys) {
  json doc = {{"bad\xFF", {{"v", "ok\xC0\xAF"}, {"list", {"\xE2\x82", 1.5, "fine"}}}}};
  sanitizeStringValues(doc);
  const json& inner = doc["bad\xFF"];
  EXPECT_EQ(inner["v"], "ok\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(inner["list"][0], "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(inner["list"][1], 1.5);
  EXPECT_EQ(inner["list"][2], "fine");
}

// The canonical text as it is defined: the document copied, its top-level "integrity" removed,
// every finite float normalised, then the JSON library's dump with indent 2 and a line feed.
std::string libraryCanonicalText(json doc, std::string_view algo) {
  doc.erase("integrity");
  if (algo == kCanonV2) {
    canonV2(doc);
  } else {
    canonV3(doc);
  }
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::vector<std::string> fixtureFiles() {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(XK_SOURCE_DIR) + "/tests/judge/fixtures")) {
    if (entry.path().extension() == ".json") files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

json readFixture(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

// Documents whose every byte of canonical text the writer produces by itself, and every case it
// hands on: escapes, text that is not ASCII or not valid UTF-8, nesting, extreme numbers.
std::vector<json> hardDocuments() {
  std::vector<json> docs;
  docs.push_back({{"integrity", {{"hash", "only the seal"}}}});
  docs.push_back({{"a", json::object()}, {"b", json::array()}, {"c", {{"d", {json::array(), json::object(), {1}}}}}});
  docs.push_back({{"esc", "tab\tquote\"back\\ctl\x01\x1f del\x7f"},
                  {"utf8", "Grüße ✓ 日本 \xF0\x9F\x98\x80"},
                  {"bad", "cut \xE2\x82 then \xFF and \xC0\xAF overlong"},
                  {"key \"quoted\" \xC3\xA9", "k"}, {"\xFF", 1}});
  docs.push_back({{"ints", {0, -1, INT64_MIN, INT64_MAX, UINT64_MAX, 23, 24, 255, 256, 65536}},
                  {"floats", {0.0, -0.0, 1.0, 0.1, 1.0 / 3.0, 5e-324, -2.5e-7, 1e100, DBL_MAX, 1e14 + 0.5, 1e21, 65504.0}},
                  {"nonfinite", {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()}},
                  {"flags", {true, false, nullptr}},
                  {"mixed", {1.5, 2, 2.5, -0.25, "x", 3.5, json::array({0.5}), 4.5, nullptr}}});
  json deep = "bottom";
  for (int i = 0; i < 40; ++i) deep = json::array({json{{"level", i}, {"next", deep}}});
  docs.push_back({{"deep", deep}, {"integrity", 7}, {"x", {{"integrity", 1.5}}}});
  // Floats of every exponent and sign, and the doubles around powers of ten, deep in an object.
  std::mt19937_64 random(114);
  json many = json::array();
  for (int i = 0; i < 20000; ++i) {
    const uint64_t bits = random();
    double x = 0;
    std::memcpy(&x, &bits, sizeof x);
    if (std::isfinite(x)) many.push_back(x);
    many.push_back(std::ldexp(double(bits >> 11), int(bits % 120) - 100));
  }
  for (int k = -7; k <= 31; ++k) {
    double x = std::nextafter(std::pow(10.0, k), 0.0);
    for (int i = 0; i < 3; ++i, x = std::nextafter(x, HUGE_VAL)) many.push_back(-x);
  }
  // Runs of floats at every indent, from short ones to past the longest run of spaces written at
  // once, each longer than the writer's batch of lines and cut by an infinity, an integer and an
  // array.
  json nest = json::array();
  for (int depth = 0; depth < 34; ++depth) {
    json level = json::array();
    for (int i = 0; i < 70 + depth; ++i) level.push_back((i % 7 == 3 ? -1.0 : 1.0) * std::ldexp(0.7 + i, depth - 17));
    level.push_back(std::numeric_limits<double>::infinity());
    level.push_back(depth);
    level.push_back(1e-300 * (depth + 1));
    level.push_back(nest);
    nest = std::move(level);
  }
  docs.push_back({{"nest", nest}});
  // Past one buffer of text the hash runs beside the writer: a text longer than its buffers comes
  // after the floats.
  docs.push_back({{"run", {{"samples", many}, {"text", std::string(700000, 'q')}}}});
  return docs;
}

// canonicalHash on a thread that may run on one CPU only, where the writer's thread hashes each
// buffer itself.
std::string canonicalHashOnOneCpu(const json& doc, std::string_view algo) {
  std::string hash;
  std::thread([&] {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) return;
    int first = 0;
    while (!CPU_ISSET(first, &mask)) ++first;
    CPU_ZERO(&mask);
    CPU_SET(first, &mask);
    if (sched_setaffinity(0, sizeof mask, &mask) != 0) return;
    hash = canonicalHash(doc, algo);
  }).join();
  return hash;
}

// The writer streams the canonical text without copying the document; its bytes and its hash must
// stay exactly those of the definition, for both versions, on every judge fixture and hard case,
// hashed beside the writer (on every CPU the test may use) and by the writer alone (on one).
TEST(CanonicalText, StreamedBytesEqualTheDefinition) {
  std::vector<std::pair<std::string, json>> docs;
  for (const std::string& file : fixtureFiles()) docs.emplace_back(file, readFixture(file));
  ASSERT_GE(docs.size(), 5u);
  int n = 0;
  for (const json& doc : hardDocuments()) docs.emplace_back("hard document " + std::to_string(n++), doc);
  for (const auto& [name, doc] : docs) {
    for (std::string_view algo : {kCanonV3, kCanonV2}) {
      const std::string want = libraryCanonicalText(doc, algo);
      EXPECT_EQ(canonicalText(doc, algo), want) << name << " " << algo;
      EXPECT_EQ(canonicalHash(doc, algo), sha256Hex(want)) << name << " " << algo;
      EXPECT_EQ(canonicalHashOnOneCpu(doc, algo), sha256Hex(want)) << name << " " << algo << " on one CPU";
    }
  }
}

// A record shaped like a large run's (cards, steps, metrics, sample series, deep members): its hash
// is pinned, so that a faster writer cannot change a stored record's seal, and its text is the
// definition's as Python writes it.
TEST(CanonicalHash, AFixedRecordKeepsItsHash) {
  json doc = {{"schema_version", "1.66"}, {"run", {{"command", "collect"}, {"run_id", "pinned"}}}};
  for (int g = 0; g < 3; ++g) doc["gpus"].push_back({{"index", g}, {"uuid", "GPU-" + std::to_string(g)}, {"temp_c", 41.5 + g}});
  for (int m = 0; m < 5; ++m) {
    json module = {{"module", "step-" + std::to_string(m)}, {"seconds", 12.5 + m}, {"deep", {{"a", {{"b", {{"c", -0.0}}}}}}}};
    for (int g = 0; g < 3; ++g) {
      json metrics = json::object();
      for (int k = 0; k < 20; ++k) metrics["metric_" + std::to_string(k) + "_w"] = 100.0 / (k + 3) - g * 1e-7;
      json samples = json::array();
      for (int i = 0; i < 150; ++i) samples.push_back(std::ldexp(250.0 + 0.37 * ((i * 7919 + g * 131 + m) % 1000) / 7.0, (i % 41) - 20));
      samples.push_back(std::numeric_limits<double>::infinity());
      samples.push_back(7);
      module["per_gpu"].push_back({{"gpu", g}, {"metrics", metrics}, {"power_samples_w", samples}, {"evidence", "ok \u00e9\"q\""}});
    }
    doc["modules"].push_back(module);
  }
  doc["integrity"] = {{"hash", "left out"}};
  EXPECT_EQ(canonicalHash(doc, kCanonV3), "823af3d3e26cd06d8f7546f4a8f5f1fcfaa878520863069d89c7a58d796acfa2");

  test::ScratchDir dir;
  dir.write("doc.json", doc.dump());
  const auto python = test::runCapture(
      {XK_TEST_PYTHON, std::string(XK_SOURCE_DIR) + "/tests/records/crosscheck.py", "canon-text", dir.file("doc.json")});
  ASSERT_EQ(python.exit_code, 0);
  EXPECT_EQ(canonicalText(doc, kCanonV3), python.out);
}

// Every judge fixture's version-3 text as Python's json module writes it from the '%.14e' texts.
TEST(CanonicalText, FixturesCrossCheckWithPython) {
  const std::string script = std::string(XK_SOURCE_DIR) + "/tests/records/crosscheck.py";
  for (const std::string& file : fixtureFiles()) {
    const auto python = test::runCapture({XK_TEST_PYTHON, script, "canon-text", file});
    ASSERT_EQ(python.exit_code, 0) << file;
    EXPECT_EQ(canonicalText(readFixture(file), kCanonV3), python.out) << file;
  }
}

}  // namespace
}  // namespace xk::canonical_form_test
