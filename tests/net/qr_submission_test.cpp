#include "net/qr_submission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/local_store.h"
#include "core/sha256.h"
#include "records/integrity/ed25519.h"
#include "records/integrity/integrity.h"
#include "records/integrity/text_encoding.h"
#include "tests/records/records_test_keys.h"
#include "tests/support/run_capture.h"
#include "tests/support/temp_dir.h"

namespace xk::qr_submission_test {
namespace {

using nlohmann::json;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fixture run (verdict "Fail"), sealed as the recorder seals it.
std::string sealedFixtureRun() {
  json doc = json::parse(readFile(std::string(XK_SOURCE_DIR) + "/tests/judge/fixtures/bandwidth_injected.json"));
  sealRunDocument(doc, false);
  return doc.dump(2);
}

// What Python reads from the link, its signature checked with the public key of seed (if given).
json decodedInPython(const std::string& link, const std::string& relay, const std::string& seed = "") {
  std::vector<std::string> argv = {XK_TEST_PYTHON, std::string(XK_SOURCE_DIR) + "/tests/net/qr_link.py", "decode",
                                   link, relay};
  if (!seed.empty()) argv.push_back(seed);
  const test::Captured run = test::runCapture(argv);
  EXPECT_EQ(run.exit_code, 0) << link;
  return json::parse(run.out, nullptr, false);
}

QrSubmissionSources fixedSources(const std::string& data_dir = "") {
  QrSubmissionSources s;
  s.host_id = "00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef";
  s.unix_time = 0x6a1b2c3du;
  for (size_t i = 0; i < s.nonce.size(); ++i) s.nonce[i] = static_cast<uint8_t>(0xf0 + i);
  s.data_dir = data_dir;
  return s;
}

std::string doc(const json& verdict, const std::string& hash) {
  json d = {{"run", json::object()}, {"integrity", {{"hash", hash}}}};
  if (!verdict.is_null()) d["run"]["verdict"] = verdict;
  return d.dump();
}

TEST(QrSubmission, LinkOfASealedRunReadsBackInPythonUnsignedAndSigned) {
  const std::string run = sealedFixtureRun();
  const std::string hash = integrityHashOf(run);
  ASSERT_EQ(hash.size(), 64u);
  test::TempDir store;
  ASSERT_TRUE(writeReportSig(store.path(), test::makeCert(), test::kInstallSeed).ok());
  const std::string relay = "HTTPS://RELAY.EXAMPLE.TEST/Q";

  struct Case {
    const char* name;
    std::string data_dir;
    size_t length;
    const char* signature;
  } cases[] = {{"no store", "", 58, "absent"}, {"store with report_sig", store.path(), 130, "good"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QrSubmissionSources sources = fixedSources(c.data_dir);
    const std::optional<QrSubmission> record = qrSubmitPayload(run, sources);
    ASSERT_TRUE(record.has_value());
    const std::string link = qrSubmitUrl(*record, relay);
    const json seen = decodedInPython(link, relay, test::kInstallSeed);
    ASSERT_TRUE(seen.is_object());
    EXPECT_EQ(seen["length"], c.length);
    EXPECT_EQ(seen["chars"], c.length == 58 ? 93 : 208);
    EXPECT_EQ(seen["format"], 1);
    EXPECT_EQ(seen["verdict"], 2);
    EXPECT_EQ(seen["run_hash"], hash.substr(0, 32));
    EXPECT_EQ(seen["machine_id"], sources.host_id.substr(0, 32));
    EXPECT_EQ(seen["unix_time"], sources.unix_time);
    EXPECT_EQ(seen["nonce"], hexEncode(sources.nonce.data(), sources.nonce.size()));
    EXPECT_EQ(seen["reserved"], 0);
    EXPECT_EQ(seen["signature"], c.signature);
    if (c.length == 130) {
      EXPECT_EQ(seen["key_id_matches"], true);
    }
  }
}

TEST(QrSubmission, ThisMachinesRecordSignsWithTheStoreNamedByTheEnvironment) {
  test::TempDir store;
  ASSERT_TRUE(writeReportSig(store.path(), test::makeCert(), test::kInstallSeed).ok());
  ::setenv("XK_DATA_DIR", store.path().c_str(), 1);
  const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  const std::optional<QrSubmission> record = qrSubmitPayload(sealedFixtureRun());
  const uint32_t after = static_cast<uint32_t>(std::time(nullptr));
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->isSigned());
  EXPECT_EQ(record->machine_id, hexDecodePrefix(hostId(), 16));
  EXPECT_GE(record->unix_time, before);
  EXPECT_LE(record->unix_time, after);
  const json seen = decodedInPython(qrSubmitUrl(*record, "R"), "R", test::kInstallSeed);
  EXPECT_EQ(seen["signature"], "good");

  // The seed is read afresh each time; the nonce differs between records.
  const std::optional<QrSubmission> again = qrSubmitPayload(sealedFixtureRun());
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->nonce, record->nonce);
}

// The verdict byte says what the result screens say: a measurement or a simulated card is no
// health verdict, whatever the run-level verdict text reads.
TEST(QrSubmission, VerdictFollowsTheCardsOutcomes) {
  auto card = [](const char* word, bool simulated = false) {
    json c = {{"gpu_index", 0}, {"tldr", {{{"line", 1}, {"key", word}}}}};
    if (simulated) c["simulated"] = true;
    return c;
  };
  struct Case {
    const char* run_verdict;
    json cards;
    uint8_t want;
  } cases[] = {
      {"Pass", json::array({card("tldr.word.measurement")}), 3},
      {"Pass", json::array({card("tldr.word.inventory")}), 3},
      {"Pass", json::array({card("tldr.word.no_faults_found")}), 0},
      {"Warning", json::array({card("tldr.word.no_faults_found")}), 1},
      {"Pass", json::array({card("tldr.word.no_faults_found", true)}), 3},
      {"Fail", json::array({card("tldr.word.fault", true)}), 3},
      {"Inconclusive", json::array({card("tldr.word.no_faults_found"), card("tldr.word.fault")}), 2},
      {"Pass", json::array({card("tldr.word.no_faults_found"), card("tldr.word.incomplete")}), 3},
      {"Pass", json::array(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.run_verdict) + " " + c.cards.dump());
    json d = json::parse(doc(c.run_verdict, std::string(64, 'a')));
    d["assessment"] = {{"cards", c.cards}};
    const std::optional<QrSubmission> record = qrSubmitPayload(d.dump(), fixedSources());
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(qrSubmissionBytes(*record)[1], c.want);
  }
}

TEST(QrSubmission, VerdictHashAndMachineIdFillTheirFieldsOrStayZero) {
  const std::string full = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
  struct Case {
    json verdict;
    std::string hash;
    std::string host_id;
    uint8_t want_verdict;
    std::string want_hash;     // 32 hex digits
    std::string want_machine;  // 32 hex digits
  } cases[] = {
      {"Pass", full, "ab", 0, "0123456789abcdef0123456789abcdef", "ab" + std::string(30, '0')},
      {"Warning", full, "", 1, "0123456789abcdef0123456789abcdef", std::string(32, '0')},
      {"Fail", "abcd", full, 2, "abcd" + std::string(28, '0'), "0123456789abcdef0123456789abcdef"},
      {"pass", "zz" + full, full, 3, std::string(32, '0'), "0123456789abcdef0123456789abcdef"},
      {"Inconclusive", "12x4", "", 3, "12" + std::string(30, '0'), std::string(32, '0')},
      {json(), full, "", 3, "0123456789abcdef0123456789abcdef", std::string(32, '0')},
      {json(2), full, "", 3, "0123456789abcdef0123456789abcdef", std::string(32, '0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verdict.dump() + " " + c.hash);
    QrSubmissionSources sources = fixedSources();
    sources.host_id = c.host_id;
    const std::optional<QrSubmission> record = qrSubmitPayload(doc(c.verdict, c.hash), sources);
    ASSERT_TRUE(record.has_value());
    const std::vector<uint8_t> bytes = qrSubmissionBytes(*record);
    ASSERT_EQ(bytes.size(), kQrBodyBytes);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], c.want_verdict);
    EXPECT_EQ(hexEncode(bytes.data() + 2, 16), c.want_machine);
    EXPECT_EQ(hexEncode(bytes.data() + 18, 16), c.want_hash);
    EXPECT_EQ(hexEncode(bytes.data() + 34, 4), "6a1b2c3d");
    EXPECT_EQ(hexEncode(bytes.data() + 54, 4), "00000000");
  }

  // No integrity hash, no record.
  for (const std::string& text : {std::string("{\"run\":{\"verdict\":\"Pass\"}}"), doc("Pass", ""),
                                  std::string("not json"), std::string()})
    EXPECT_FALSE(qrSubmitPayload(text, fixedSources()).has_value()) << text;
}

TEST(QrSubmission, UnsignedWarningLinkHasTheRelayInUpperCaseAndNinetyThreeCharacters) {
  ::setenv("XK_QR_RELAY", "https://relay.example.test/q", 1);
  const std::optional<QrSubmission> record = qrSubmitPayload(doc("Warning", std::string(64, 'e')), fixedSources());
  ASSERT_TRUE(record.has_value());
  const std::string link = qrSubmitUrl(*record, qrRelayBaseUrl());
  const std::string prefix = "HTTPS://RELAY.EXAMPLE.TEST/Q/S/";
  ASSERT_EQ(link.rfind(prefix, 0), 0u) << link;
  EXPECT_EQ(link.size() - prefix.size(), 93u);
  EXPECT_EQ(link.substr(prefix.size(), 3), "AEA");  // 01 01 ...: 00000 00100 00000 ...
  EXPECT_EQ(decodedInPython(link, "HTTPS://RELAY.EXAMPLE.TEST/Q")["verdict"], 1);

  ::setenv("XK_QR_RELAY", "", 1);
  EXPECT_EQ(qrRelayBaseUrl(), "HTTPS://RESULTS.QUENVALE.ORG");
  ::unsetenv("XK_QR_RELAY");
  EXPECT_EQ(qrRelayBaseUrl(), "HTTPS://RESULTS.QUENVALE.ORG");

  // Without a relay of its own the code goes to the server the run's results go to.
  EXPECT_EQ(qrRelayBaseUrl("http://127.0.0.1:8080"), "HTTP://127.0.0.1:8080");
  ::setenv("XK_SERVER_URL", "https://bench.example", 1);
  EXPECT_EQ(qrRelayBaseUrl(), "HTTPS://BENCH.EXAMPLE");
  ::setenv("XK_QR_RELAY", "https://relay.example", 1);
  EXPECT_EQ(qrRelayBaseUrl("http://127.0.0.1:8080"), "HTTPS://RELAY.EXAMPLE");
  ::unsetenv("XK_QR_RELAY");
  ::unsetenv("XK_SERVER_URL");
}

TEST(QrSubmission, SigningNeedsAnEightByteKeyIdAndAUsableSeed) {
  const std::string body_doc = doc("Pass", std::string(64, 'a'));
  const std::vector<uint8_t> key_id = hexDecodePrefix(sha256Hex(publicKeyFromSeed(test::kInstallSeed)), 8);
  struct Case {
    const char* name;
    std::string seed;
    std::vector<uint8_t> key_id;
    bool signs;
  } cases[] = {
      {"good", test::kInstallSeed, key_id, true},
      {"seven-byte key id", test::kInstallSeed, std::vector<uint8_t>(key_id.begin(), key_id.begin() + 7), false},
      {"short seed", test::kInstallSeed.substr(2), key_id, false},
      {"seed not hex", std::string(64, 'x'), key_id, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QrSubmission record = *qrSubmitPayload(body_doc, fixedSources());
    const std::vector<uint8_t> body = qrSubmissionBody(record);
    EXPECT_EQ(record.sign(c.seed, c.key_id), c.signs);
    EXPECT_EQ(record.isSigned(), c.signs);
    const std::vector<uint8_t> bytes = qrSubmissionBytes(record);
    ASSERT_EQ(bytes.size(), c.signs ? kQrSignedBytes : kQrBodyBytes);
    EXPECT_TRUE(std::equal(body.begin(), body.end(), bytes.begin()));
    if (!c.signs) {
      EXPECT_TRUE(record.key_id.empty());
      continue;
    }
    std::vector<uint8_t> pub;
    ASSERT_TRUE(hexDecode(publicKeyFromSeed(c.seed), pub));
    EXPECT_TRUE(ed25519Verify(pub, std::string(body.begin(), body.end()),
                              std::vector<uint8_t>(bytes.begin() + 66, bytes.end())));
  }

  // A store whose seed is unusable gives an unsigned record.
  test::TempDir store;
  ASSERT_TRUE(writeReportSig(store.path(), "cert", "00ff").ok());
  const std::optional<QrSubmission> record = qrSubmitPayload(body_doc, fixedSources(store.path()));
  ASSERT_TRUE(record.has_value());
  EXPECT_FALSE(record->isSigned());
  EXPECT_EQ(qrSubmissionBytes(*record).size(), kQrBodyBytes);
}

TEST(QrSubmission, Base32MatchesRfc4648WithoutPadding) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},           {"f", "MY"},           {"fo", "MZXQ"},          {"foo", "MZXW6"},
               {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"}};
  for (const Case& c : cases) {
    const std::string in = c.in;
    EXPECT_EQ(base32Encode(reinterpret_cast<const uint8_t*>(in.data()), in.size()), c.out) << in;
  }
  EXPECT_EQ(base32Encode(std::vector<uint8_t>(58, 0xff)), std::string(92, '7') + "6");
  EXPECT_EQ(base32Encode(std::vector<uint8_t>(130, 0)).size(), 208u);
}

TEST(QrSubmission, HexPrefixStopsAtTheFirstBadPairOrTheLimit) {
  struct Case {
    const char* text;
    size_t max;
    const char* want;  // lower-case hex of the bytes
  } cases[] = {
      {"", 16, ""},         {"a", 16, ""},       {"aB", 16, "ab"},      {"aBc", 16, "ab"},
      {"0011zz22", 16, "0011"}, {"0g11", 16, ""}, {"00112233", 2, "0011"}, {" 011", 16, ""},
      {"ffff", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(hexEncode(hexDecodePrefix(c.text, c.max)), c.want) << c.text;
}

}  // namespace
}  // namespace xk::qr_submission_test
