// docs/wire_format.md against the program: a verifier and a code decoder written from the page
// alone (tests/records/wire_format_check.py) must reach the program's verdicts on what the program
// wrote, and the page's worked example must be what the program hashes.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/local_store.h"
#include "records/integrity/canonical_form.h"
#include "records/integrity/ed25519.h"
#include "tests/records/records_test_keys.h"
#include "tests/support/run_capture.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::wire_format_test {
namespace {

using nlohmann::json;

const std::string kPage = std::string(XK_SOURCE_DIR) + "/docs/wire_format.md";

json pageCheck(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {XK_TEST_PYTHON, std::string(XK_SOURCE_DIR) + "/tests/records/wire_format_check.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  const test::Captured run = test::runCapture(argv);
  EXPECT_EQ(run.exit_code, 0) << args.front();
  return json::parse(run.out, nullptr, false);
}

TEST(WireFormat, ThePagesExampleIsWhatTheProgramHashes) {
  const json example = pageCheck({"example", kPage});  // the page's text and hash follow its rules
  ASSERT_TRUE(example.is_object());
  EXPECT_EQ(canonicalText(example["document"], kCanonV3), example["canonical"].get<std::string>());
  EXPECT_EQ(canonicalHash(example["document"], kCanonV3), example["hash"].get<std::string>());
}

// A signed record the program wrote, and that record changed in the ways that matter: the page's
// verifier and `quenvale verify` reach the same verdict on each. This build carries no authority
// key, so its verify answers an intact signed record with 3; the page's verifier checks the
// signature against the test authority.
TEST(WireFormatProgram, TheProgramsRecordsVerifyByThePageAlone) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/store");
  ASSERT_TRUE(writeReportSig(dir.path() + "/store", test::makeCert(), test::kInstallSeed).ok());
  const std::map<std::string, std::optional<std::string>> env = {{"XK_DATA_DIR", dir.path() + "/store"},
                                                                  {"XK_QR_RELAY", "https://relay.example"}};
  const std::string record = dir.path() + "/r.run.cbor";
  const test::ProgramRun wrote = test::runProgram({"--json", record, "discover", "--mock"}, env);
  ASSERT_EQ(wrote.exit_code, 0) << wrote.err;
  const std::string authority = publicKeyFromSeed(test::kAuthoritySeed);

  struct Case {
    const char* change;
    const char* verdict;    // the page's
    const char* signature;  // the page's, when intact
    int exit_code;          // the program's
  } cases[] = {
      {"none", "intact", "good", 3},
      {"keys-reversed", "intact", "good", 3},
      {"float-beyond-15-digits", "intact", "good", 3},
      {"signature-swapped", "intact", "bad", 3},
      {"float-in-15th-digit", "tampered", "", 2},
      {"text", "tampered", "", 2},
      {"integer-minus-2-64", "unverifiable", "", 3},
      {"md5", "unverifiable", "", 3},
      {"unknown-member", "unverifiable", "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    const std::string changed = dir.path() + "/" + c.change + ".run.cbor";
    ASSERT_EQ(test::runCapture({XK_TEST_PYTHON, std::string(XK_SOURCE_DIR) + "/tests/records/wire_format_check.py",
                                "mutate", record, changed, c.change})
                  .exit_code,
              0);
    const json page = pageCheck({"verify", kPage, changed, authority});
    EXPECT_EQ(page.value("verdict", ""), c.verdict) << page.dump();
    if (std::string(c.verdict) == "intact") {
      EXPECT_EQ(page.value("signature", ""), c.signature);
    }
    const test::ProgramRun verify = test::runProgram({"verify", changed}, env);
    EXPECT_EQ(verify.exit_code, c.exit_code) << verify.err;
    if (std::string(c.signature) == "good") {
      EXPECT_NE(verify.err.find("the signature is under a Quenvale root this build does not carry"), std::string::npos)
          << verify.err;
    }
  }

  // The submission code of the same record, decoded by the page's table.
  const test::ProgramRun qr = test::runProgram({"qr", record, "--ascii"}, env);
  ASSERT_EQ(qr.exit_code, 0) << qr.err;
  const size_t at = qr.out.rfind("HTTPS://RELAY.EXAMPLE/S/");
  ASSERT_NE(at, std::string::npos);
  const std::string link = qr.out.substr(at, qr.out.find('\n', at) - at);
  const json code = pageCheck({"qr", kPage, link, "https://relay.example", record});
  const json verified = pageCheck({"verify", kPage, record, authority});
  EXPECT_EQ(code.value("version", -1), 1);
  EXPECT_EQ(code.value("length", 0), 130);
  EXPECT_EQ(code.value("check", ""), "good");
  EXPECT_EQ(code.value("run_hash", ""), verified.value("hash", "").substr(0, 32));
  EXPECT_EQ(code.value("reserved", -1), 0);
  EXPECT_EQ(code.value("verdict", -1), 3);  // mock cards: a card inventory, no health verdict
}

}  // namespace
}  // namespace xk::wire_format_test
