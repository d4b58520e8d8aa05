#include "cli/record_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "records/integrity/integrity.h"
#include "records/integrity/record_log.h"
#include "tests/support/qr_image.h"
#include "tests/support/run_capture.h"
#include "tests/support/run_files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk {
namespace {

using nlohmann::json;


TEST(CatProgram, OneItemIndentedARecordLogOnOneLine) {
  test::TempDir dir;
  const std::string run = test::writeCborFile(dir.path(), "r.run.cbor", json{{"b", 1}, {"a", {{"c", "ü"}}}});
  const std::string log = dir.path() + "/h.cbor";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(appendRecordLog(log, json{{"i", i}}).ok());
  {
    std::ofstream torn(log, std::ios::binary | std::ios::app);
    torn << "\xa2\x61";  // the start of a fourth record
  }
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out, err;
  } cases[] = {
      {{"cat", run}, 0, "{\n  \"a\": {\n    \"c\": \"ü\"\n  },\n  \"b\": 1\n}\n", ""},
      {{"cat", "-x", log, run}, 0, "[{\"i\":0},{\"i\":1},{\"i\":2}]\n", ""},
      {{"cat", dir.write("j.json", "{\"a\": 1}")}, 3, "",
       "cat: cannot open or decode " + dir.path() + "/j.json (expects a CBOR/JSON run artifact or record sequence)\n"},
      {{"cat", "--only-options"}, 3, "", "cat needs an artifact path: quenvale cat <run.json>\n"},
      // A record holding invalid UTF-8 ends through the command's guard.
      {{"cat", dir.write("bad.cbor", std::string("\xa1\x61k\x62\xff\xfe", 6) + std::string("\xa1\x61k\x01", 4))}, 3, "",
       "cat: this document cannot be read: "},
  };
  for (const Case& c : cases) {
    const test::ProgramRun r = test::runProgram(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back() << r.err;
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
}

TEST(QrProgram, TheCodeReadsBackAsTheLink) {
  test::TempDir dir;
  json doc = {{"run", {{"verdict", "Pass"}}}, {"gpus", json::array()}};
  sealRunDocument(doc, false);
  const std::string run = test::writeCborFile(dir.path(), "r.run.cbor", doc);
  const std::map<std::string, std::optional<std::string>> env = {{"XK_QR_RELAY", "https://relay.example"},
                                                                  {"XK_DATA_DIR", dir.path() + "/store"}};
  for (const bool ascii : {false, true}) {
    std::vector<std::string> args = {"qr", run, "--fb"};
    if (ascii) args.push_back("--ascii");
    const test::ProgramRun r = test::runProgram(args, env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const size_t link_at = r.out.rfind("HTTPS://RELAY.EXAMPLE/S/");
    ASSERT_NE(link_at, std::string::npos) << r.out;
    const std::string link = r.out.substr(link_at, r.out.size() - link_at - 1);
    const std::string drawing = r.out.substr(0, link_at - 1);  // without the blank line after the code
    test::Captured decoded = test::runCapture(
        {XK_TEST_PYTHON, std::string(XK_SOURCE_DIR) + "/tests/net/qr_link.py", "decode", link, "HTTPS://RELAY.EXAMPLE"});
    EXPECT_EQ(decoded.exit_code, 0) << link;
    EXPECT_EQ(json::parse(decoded.out, nullptr, false).value("run_hash", ""),
              doc["integrity"]["hash"].get<std::string>().substr(0, 32));
    const test::Image image = ascii ? test::imageOfTwoBlanks(drawing) : test::imageOfHalfBlocks(drawing);
    EXPECT_EQ(test::scanned(image, dir.path() + (ascii ? "/a.pbm" : "/h.pbm")), link) << ascii;
    if (ascii)
      for (unsigned char ch : r.out) EXPECT_LT(ch, 0x80);
  }
  json unsealed = {{"run", {{"verdict", "Pass"}}}};
  const test::ProgramRun none = test::runProgram({"qr", test::writeCborFile(dir.path(), "u.run.cbor", unsealed)}, env);
  EXPECT_EQ(none.exit_code, 3);
  EXPECT_EQ(none.err, "qr: " + dir.path() + "/u.run.cbor has no integrity hash / too large -- cannot build a submit QR\n");
}

TEST(SettingsProgram, ShowAndChangeTheSavedNoUploadSetting) {
  test::TempDir dir;
  const std::map<std::string, std::optional<std::string>> env = {{"XK_DATA_DIR", dir.path()},
                                                                  {"XK_SERVER_URL", "https://results.example"}};
  const std::string title = "Settings of this user account (" + dir.path() + "):\n";
  const std::string off = "  no-upload  off -- results are sent after every run (the default)\n";
  const std::string on = "  no-upload  on  -- results are not sent: every run stays on this computer\n";
  EXPECT_EQ(test::runProgram({"settings"}, env).out, title + off);
  EXPECT_EQ(test::runProgram({"settings", "no-upload", "on"}, env).out, on);
  EXPECT_EQ(test::runProgram({"settings"}, env).out, title + on);
  for (std::vector<std::string> args : {std::vector<std::string>{"settings", "no-upload", "off", "extra"},
                                        {"settings", "no-upload", "ON"}, {"settings", "no-upload"}}) {
    const test::ProgramRun r = test::runProgram(args, env);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, "usage: quenvale settings [no-upload on|off]\n");
  }
  EXPECT_EQ(test::runProgram({"settings"}, env).out, title + on);  // unchanged by the refusals
  dir.write("local_only", "off  \n");
  EXPECT_EQ(test::runProgram({"settings"}, env).out, title + off);
  dir.write("local_only", "");
  EXPECT_EQ(test::runProgram({"settings"}, env).out, title + on);
}

}  // namespace
}  // namespace xk
