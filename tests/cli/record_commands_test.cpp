/*
 * Runs the commands that read saved records (cat, qr, history, score, verify, pdf) and the
 * settings command, and checks their exit codes and output, mostly word for word. Most tests build
 * a document, seal it with sealRunDocument, write it as CBOR or add it to a record log in a
 * temporary directory, then start the program on it. Sealing comes last where the seal should
 * hold; edits made after it produce the documents that have to be refused. The colour test instead
 * calls the printing function in this process, with a pseudo-terminal as standard output.
 */
#include "cli/record_commands.h"

#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/utf8.h"
#include "core/local_store.h"
#include "records/integrity/integrity.h"
#include "records/integrity/record_log.h"
#include "records/specimen_history.h"
#include "tests/records/records_test_keys.h"
#include "tests/support/qr_image.h"
#include "tests/support/run_capture.h"
#include "tests/support/run_files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::record_commands_test {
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
  // Record logs of one record are still sequences, known by their names.
  const std::string journal = dir.path() + "/r.progress.cbor";
  ASSERT_TRUE(appendRecordLog(journal, json{{"event", "module_start"}, {"unix_ms", 1}}).ok());
  std::filesystem::create_directory(dir.path() + "/baseline");
  const std::string history = dir.path() + "/baseline/S1.cbor";
  ASSERT_TRUE(appendRecordLog(history, json{{"run_id", "r"}}).ok());
  const std::string stream = dir.path() + "/r.gpu0.telemetry.cbor";
  ASSERT_TRUE(appendRecordLog(stream, json{{"kind", "header"}}).ok());
  // The second case shows that an option is skipped, that only the first path is printed, and that
  // the torn fourth record is dropped without failing the command. Keys come out sorted because
  // the JSON library keeps objects ordered, so a precedes b although b was given first.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out, err;
  } cases[] = {
      {{"cat", run}, 0, "{\n  \"a\": {\n    \"c\": \"ü\"\n  },\n  \"b\": 1\n}\n", ""},
      {{"cat", "-x", log, run}, 0, "[{\"i\":0},{\"i\":1},{\"i\":2}]\n", ""},
      {{"cat", journal}, 0, "[{\"event\":\"module_start\",\"unix_ms\":1}]\n", ""},
      {{"cat", history}, 0, "[{\"run_id\":\"r\"}]\n", ""},
      {{"cat", stream}, 0, "[{\"kind\":\"header\"}]\n", ""},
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
    // Compared as a prefix: the message about invalid UTF-8 goes on with a reason whose wording
    // the case leaves open.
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
    // The relay address is set in lower case and expected back in upper case, which the QR
    // alphanumeric set can hold, as it has no lower-case letters. rfind finds the link printed
    // below the drawing.
    const size_t link_at = r.out.rfind("HTTPS://RELAY.EXAMPLE/S/");
    ASSERT_NE(link_at, std::string::npos) << r.out;
    const std::string link = r.out.substr(link_at, r.out.size() - link_at - 1);
    const std::string drawing = r.out.substr(0, link_at - 1);  // without the blank line after the code
    // A separate Python script decodes the link, so a mistake in the program's encoder cannot be
    // hidden by a matching one in its own code. The run hash it returns must be the first 32
    // characters of the record's hash.
    test::Captured decoded = test::runCapture(
        {XK_TEST_PYTHON, std::string(XK_SOURCE_DIR) + "/tests/net/qr_link.py", "decode", link, "HTTPS://RELAY.EXAMPLE"});
    EXPECT_EQ(decoded.exit_code, 0) << link;
    EXPECT_EQ(json::parse(decoded.out, nullptr, false).value("run_hash", ""),
              doc["integrity"]["hash"].get<std::string>().substr(0, 32));
    // A pipe gets no colour: the modules are inked characters, with --ascii printable ASCII only.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    // The drawing is turned back into an image and scanned, which ties the printed modules to the
    // printed link.
    const test::Image image = ascii ? test::imageOfHashes(drawing) : test::imageOfPlainHalfBlocks(drawing);
    EXPECT_EQ(test::scanned(image, dir.path() + (ascii ? "/a.pbm" : "/h.pbm")), link) << ascii;
    if (ascii) {
      for (unsigned char ch : r.out) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << int(ch);
    }
  }
  json unsealed = {{"run", {{"verdict", "Pass"}}}};
  const test::ProgramRun none = test::runProgram({"qr", test::writeCborFile(dir.path(), "u.run.cbor", unsealed)}, env);
  EXPECT_EQ(none.exit_code, 3);
  EXPECT_EQ(none.err, "qr: " + dir.path() + "/u.run.cbor has no integrity hash / too large -- cannot build a submit QR\n");
}

// A final line feed adds no empty entry, while blank lines in between keep their place. The fixed
// line indexes in the history tests count on this.
std::vector<std::string> printedLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// With signing material in the store, a record whose seal holds gets a signed code; the same record
// edited after its seal gets none, as it would not be sent either.
TEST(QrProgram, OnlyARecordWhoseSealHoldsGetsACode) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/store");
  ASSERT_TRUE(writeReportSig(dir.path() + "/store", test::makeCert(), test::kInstallSeed).ok());
  json doc = {{"run", {{"verdict", "Fail"}}}, {"gpus", json::array()}};
  sealRunDocument(doc, false);
  // Copied after sealing, so the edited record still carries the old hash, which no longer matches
  // its content.
  json edited = doc;
  edited["run"]["verdict"] = "Pass";
  const std::map<std::string, std::optional<std::string>> env = {{"XK_QR_RELAY", "https://relay.example"},
                                                                  {"XK_DATA_DIR", dir.path() + "/store"}};
  const test::ProgramRun sealed = test::runProgram({"qr", test::writeCborFile(dir.path(), "r.run.cbor", doc)}, env);
  ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
  const size_t link_at = sealed.out.rfind("/S/");
  ASSERT_NE(link_at, std::string::npos);
  // The 4 takes off the three characters of /S/ and the final line feed. 130 bytes are 1040 bits,
  // which at 5 bits a character makes 208.
  EXPECT_EQ(sealed.out.size() - link_at - 4, 208u);  // 130 bytes: signed
  const std::string file = test::writeCborFile(dir.path(), "e.run.cbor", edited);
  // verify has to answer 2 first, so the refusal below is known to come from the seal and not from
  // a file that cannot be read.
  ASSERT_EQ(test::runProgram({"verify", file}, env).exit_code, 2);
  const test::ProgramRun refused = test::runProgram({"qr", file, "--ascii"}, env);
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "qr: " + file + " does not verify against its seal (changed after it was written, or never "
                         "sealed) -- no code was made\n");
}

// What fn prints to standard output while that is a terminal (line ends as the program wrote them).
std::string printedOnATerminal(const std::function<void()>& fn) {
  // Points this process's standard output at the slave side of a pseudo-terminal, runs fn, then
  // puts the old output back, while a thread collects what arrives at the master side. Descriptor
  // 1 belongs to the whole process, so anything else printed meanwhile would be collected too.
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  termios mode{};
  ::tcgetattr(slave, &mode);
  mode.c_oflag &= ~tcflag_t(OPOST);  // no CR added before each line feed
  ::tcsetattr(slave, TCSANOW, &mode);
  std::string shown;
  // A terminal holds a limited amount of unread output, so reading only after fn had returned
  // could leave fn blocked in a write. The loop ends when read gives 0 or an error; Linux reports
  // an error once the slave side is fully closed.
  std::thread reader([&] {
    char chunk[4096];
    for (ssize_t n; (n = ::read(master, chunk, sizeof chunk)) > 0;) shown.append(chunk, size_t(n));
  });
  // Text still buffered from before has to go to the old output, or it would turn up in what is
  // shown.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(slave, STDOUT_FILENO);
  fn();
  // The C buffer must be emptied while descriptor 1 is still the terminal; after the swap back,
  // the end of the drawing would go to the old output.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(slave);  // the reader sees the end once the terminal has no writer left
  // The reader writes to shown until it is joined, and master stays open until then because the
  // thread still reads from it.
  reader.join();
  ::close(master);
  return shown;
}

// On a terminal the code is drawn in colour unless NO_COLOR says otherwise; --ascii then too holds
// printable ASCII only.
TEST(QrConsole, ColourOnlyOnATerminalWithoutNoColor) {
  json doc = {{"run", {{"verdict", "Pass"}}}};
  sealRunDocument(doc, false);
  const std::string text = doc.dump();
  // On a terminal, colour depends on NO_COLOR and not on --ascii, which changes only how the
  // modules are drawn. With NO_COLOR at 1 both forms lose their colour.
  struct Case {
    const char* no_color;  // nullptr: unset
    bool ascii;
    bool colour;
  } cases[] = {{nullptr, false, true}, {nullptr, true, true}, {"", false, true}, {"1", false, false}, {"1", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.no_color ? c.no_color : "unset") + (c.ascii ? " ascii" : ""));
    if (c.no_color)
      ::setenv("NO_COLOR", c.no_color, 1);
    else
      ::unsetenv("NO_COLOR");
    bool printed = false;
    const std::string shown = printedOnATerminal([&] { printed = printSubmitQr(text, c.ascii, false, false); });
    ASSERT_TRUE(printed);
    // The drawing ends at the last blank line; the + 1 keeps the line feed that closes its last
    // row.
    const std::string drawing = shown.substr(0, shown.rfind("\n\n") + 1);
    // Each of the four combinations of colour and --ascii is drawn differently and needs its own
    // reader; an empty image means the drawing did not have the expected form.
    const test::Image image = c.colour ? (c.ascii ? test::imageOfTwoBlanks(drawing) : test::imageOfHalfBlocks(drawing))
                                       : (c.ascii ? test::imageOfHashes(drawing) : test::imageOfPlainHalfBlocks(drawing));
    EXPECT_FALSE(image.empty()) << shown;
    EXPECT_EQ(shown.find('\x1b') != std::string::npos, c.colour);
    if (c.ascii && !c.colour) {
      for (unsigned char ch : shown) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << int(ch);
    }
  }
  ::unsetenv("NO_COLOR");
}

// Three runs of one specimen recorded as collect records them, then `history` as a user runs it.
TEST(HistoryProgram, ThreeVisitsAsTextAndAsJsonLines) {
  test::TempDir dir;
  for (const char* run : {"run-1", "run-2", "run-3"}) {
    json doc = {{"run", {{"run_id", run}, {"profile", "diagnostic"}, {"verdict", "Pass"}}},
                {"assessment", {{"cards", json::array({{{"gpu_index", 0}, {"outcome", "certified"}}})}}}};
    sealRunDocument(doc, false);
    // Rows are added to the history of S1 one by one, so the order of these calls is the order of
    // the visits and of the chain.
    ASSERT_TRUE(recordHistoryRowIn(dir.path(), "S1", buildHistoryRow(doc)).ok());
  }
  const std::map<std::string, std::optional<std::string>> env = {{"XK_DATA_DIR", dir.path()}};
  const test::ProgramRun text = test::runProgram({"history", "S1"}, env);
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.out.substr(0, text.out.find('\n')), "Repair history for S1 -- 3 visits:");
  for (const char* run : {"\n  1. run run-1 ", "\n  2. run run-2 ", "\n  3. run run-3 "})
    EXPECT_NE(text.out.find(run), std::string::npos) << text.out;
  // The option is taken before the specimen id as well as after it, and both forms must list the
  // visits in file order, one JSON object to a line.
  for (std::vector<std::string> args : {std::vector<std::string>{"history", "--json", "S1"}, {"history", "S1", "--json"}}) {
    const test::ProgramRun lines = test::runProgram(args, env);
    EXPECT_EQ(lines.exit_code, 0);
    std::vector<std::string> runs;
    std::istringstream in(lines.out);
    for (std::string line; std::getline(in, line);) runs.push_back(json::parse(line).value("run_id", ""));
    EXPECT_EQ(runs, (std::vector<std::string>{"run-1", "run-2", "run-3"}));
  }
  // The middle row taken out of the file breaks the chain.
  const std::string file = specimenHistoryPath(dir.path(), "S1");
  // The rows are read before the file is removed, then written back unchanged with the middle one
  // left out. Each row still matches its own hash, so only the link between run-1 and run-3 is
  // broken, and the message must say that a visit does not follow, not that one was changed.
  std::vector<json> rows = loadSpecimenHistoryIn(dir.path(), "S1");
  std::filesystem::remove(file);
  for (size_t i : {size_t{0}, size_t{2}}) ASSERT_TRUE(appendRecordLog(file, rows[i]).ok());
  const test::ProgramRun removed = test::runProgram({"history", "S1"}, env);
  EXPECT_EQ(removed.out.substr(0, removed.out.find('\n')), "Repair history for S1 -- 2 visits  [CHAIN BROKEN]:");
  const std::vector<std::string> removed_lines = printedLines(removed.out);
  // Six lines: the header, two for each of the two visits, and the break notice. Index 3 is
  // therefore the second visit and index 5 the notice under it.
  ASSERT_EQ(removed_lines.size(), 6u) << removed.out;
  EXPECT_EQ(removed_lines[3].rfind("  2. run run-3 ", 0), 0u) << removed.out;
  EXPECT_EQ(removed_lines[5], "       !! the chain breaks here: this visit does not follow the one listed before it (a "
                              "visit was removed, added or reordered)");
  EXPECT_EQ(removed.exit_code, 3);
  // An unknown specimen gets a sentence in the text form, while the JSON form prints nothing, so a
  // script reading lines sees zero visits.
  const test::ProgramRun none = test::runProgram({"history", "never"}, env);
  EXPECT_EQ(none.out, "No repair history for specimen never.\n");
  EXPECT_EQ(test::runProgram({"history", "never", "--json"}, env).out, "");
  EXPECT_EQ(test::runProgram({"history"}, env).err, "history needs a specimen id: quenvale history <specimen_id> [--json]\n");
}

// One byte of a recorded visit edited: the chain breaks at that visit, and the history, shown as it
// is, says where and fails, in text and as JSON lines.
TEST(HistoryProgram, AnEditedVisitIsNamedAndTheHistoryDoesNotVerify) {
  test::TempDir dir;
  for (const char* run : {"run-1", "run-2", "run-3"}) {
    json doc = {{"run", {{"run_id", run}, {"profile", "diagnostic"}, {"verdict", "Pass"}}},
                {"assessment", {{"cards", json::array({{{"gpu_index", 0}, {"outcome", "certified"}}})}}}};
    sealRunDocument(doc, false);
    ASSERT_TRUE(recordHistoryRowIn(dir.path(), "S1", buildHistoryRow(doc)).ok());
  }
  const std::map<std::string, std::optional<std::string>> env = {{"XK_DATA_DIR", dir.path()}, {"NO_COLOR", "1"}};
  const std::string file = specimenHistoryPath(dir.path(), "S1");
  const std::vector<json> rows = loadSpecimenHistoryIn(dir.path(), "S1");
  // The last and the first visit are edited in turn, to show that the break is placed correctly at
  // both ends of the chain. run-4 is as long as the names it replaces, so one byte of the file
  // differs.
  const struct {
    size_t row;
    const char* visit;
  } cases[] = {{2, "  3. run run-4 "}, {0, "  1. run run-4 "}};
  for (const auto& c : cases) {
    std::filesystem::remove(file);
    for (size_t i = 0; i < rows.size(); ++i) {
      json row = rows[i];
      if (i == c.row) row["run_id"] = "run-4";
      ASSERT_TRUE(appendRecordLog(file, row).ok());
    }
    const test::ProgramRun text = test::runProgram({"history", "S1"}, env);
    EXPECT_EQ(text.exit_code, 3) << c.row;
    EXPECT_EQ(text.out.substr(0, text.out.find('\n')), "Repair history for S1 -- 3 visits  [CHAIN BROKEN]:");
    // The header, then each visit's line and its card's; the edited visit has one line more.
    const std::vector<std::string> shown = printedLines(text.out);
    ASSERT_EQ(shown.size(), 8u) << text.out;
    const size_t visit = 1 + 2 * c.row;
    EXPECT_EQ(shown[visit].rfind(c.visit, 0), 0u) << text.out;
    EXPECT_EQ(shown[visit + 2], "       !! the chain breaks here: this visit was changed after it was written (it no "
                                "longer matches its own hash)");
    EXPECT_EQ(text.err, "error: the history of specimen S1 (" + file + ") does not verify: its hash chain breaks at "
                        "visit " + std::to_string(c.row + 1) + " of 3, so the file was edited after it was written\n");

    const test::ProgramRun lines = test::runProgram({"history", "S1", "--json"}, env);
    EXPECT_EQ(lines.exit_code, 3);
    EXPECT_EQ(lines.err, text.err);
    // The default - stands for a row without chain_broken. For row 2 the list is -, -, changed;
    // for row 0 the visits after the edited one must stay unmarked, so one edit is not reported
    // three times.
    std::vector<std::string> flags;
    std::istringstream in(lines.out);
    for (std::string line; std::getline(in, line);) flags.push_back(json::parse(line).value("chain_broken", "-"));
    std::vector<std::string> expected(3, "-");
    expected[c.row] = "changed";
    EXPECT_EQ(flags, expected);
  }
}

// A history cut a few bytes short is not "no history": the rows before the damage are shown (their
// chain holds), then the damage, and the command fails.
TEST(HistoryProgram, ADamagedHistoryShowsWhatWasReadThenTheDamage) {
  test::TempDir dir;
  for (const char* run : {"run-1", "run-2", "run-3"}) {
    json doc = {{"run", {{"run_id", run}, {"profile", "diagnostic"}, {"verdict", "Pass"}}}};
    sealRunDocument(doc, false);
    ASSERT_TRUE(recordHistoryRowIn(dir.path(), "S1", buildHistoryRow(doc)).ok());
  }
  const std::string file = specimenHistoryPath(dir.path(), "S1");
  const auto size = std::filesystem::file_size(file);
  // Three bytes off the end leave the third record incomplete and the first two whole.
  std::filesystem::resize_file(file, size - 3);
  const std::vector<json> rows = loadSpecimenHistoryIn(dir.path(), "S1");
  ASSERT_EQ(rows.size(), 2u);
  // A record log is its CBOR records back to back, so the encoded sizes of the first two rows add
  // up to the byte where the third begins, which is where reading must stop.
  const std::string second_ends = std::to_string(json::to_cbor(rows[0]).size() + json::to_cbor(rows[1]).size());
  const std::map<std::string, std::optional<std::string>> env = {{"XK_DATA_DIR", dir.path()}};
  const std::string damage = "error: the history of specimen S1 (" + file + ") is damaged: 2 rows read, unreadable "
                             "from byte " + second_ends + " of " + std::to_string(size - 3) + "\n";

  const test::ProgramRun text = test::runProgram({"history", "S1"}, env);
  EXPECT_EQ(text.exit_code, 3);
  EXPECT_EQ(text.out.substr(0, text.out.find('\n')), "Repair history for S1 -- 2 visits:");
  EXPECT_NE(text.out.find("\n  2. run run-2 "), std::string::npos) << text.out;
  EXPECT_EQ(text.err, damage);
  const test::ProgramRun lines = test::runProgram({"history", "S1", "--json"}, env);
  EXPECT_EQ(lines.exit_code, 3);
  // The damage goes to standard error in the JSON form too, so the output stays two lines of rows.
  EXPECT_EQ(std::count(lines.out.begin(), lines.out.end(), '\n'), 2);
  EXPECT_EQ(lines.err, damage);

  // A record that reads but is no row is damage too.
  std::filesystem::remove(file);
  for (const json& row : rows) ASSERT_TRUE(appendRecordLog(file, row).ok());
  // 2.5 is valid CBOR, so it decodes and the file has three records. It is the shape that fails,
  // which is why the message counts records instead of naming a byte.
  ASSERT_TRUE(appendRecordLog(file, json(2.5)).ok());
  const test::ProgramRun not_a_row = test::runProgram({"history", "S1"}, env);
  EXPECT_EQ(not_a_row.exit_code, 3);
  EXPECT_EQ(not_a_row.out.substr(0, not_a_row.out.find('\n')), "Repair history for S1 -- 2 visits:");
  EXPECT_EQ(not_a_row.err, "error: the history of specimen S1 (" + file + ") is damaged: 2 rows read, record 3 of 3 "
                           "is not a history row\n");

  // A history whose only row is damaged shows no rows, and never "No repair history".
  std::filesystem::resize_file(file, json::to_cbor(rows[0]).size() - 1);
  // The file now ends one byte short of its first whole record, so the later records are gone as
  // well and reading fails at byte 0.
  const test::ProgramRun none = test::runProgram({"history", "S1"}, env);
  EXPECT_EQ(none.exit_code, 3);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "error: the history of specimen S1 (" + file + ") is damaged: 0 rows read, unreadable from "
                      "byte 0 of " + std::to_string(json::to_cbor(rows[0]).size() - 1) + "\n");

  // A row whose text was damaged into bytes that are no UTF-8: every form of the output is text.
  std::filesystem::remove(file);
  json damaged = rows[0];
  // The literal is split so that the 1 is not read as part of the hex escape before it. The length
  // 7 counts the four characters of run-, two bad bytes and the 1.
  damaged["run_id"] = std::string("run-\xff\xfe" "1", 7);
  ASSERT_TRUE(appendRecordLog(file, damaged).ok());
  for (std::vector<std::string> args : {std::vector<std::string>{"history", "S1"}, {"history", "S1", "--json"}}) {
    const test::ProgramRun r = test::runProgram(args, env);
    // Output that sanitizeUtf8 leaves unchanged is already valid UTF-8. The bad bytes must show as
    // U+FFFD, the replacement character; the JSON library by default throws when asked to print
    // invalid UTF-8, so they have to be replaced before a row is printed as JSON.
    EXPECT_EQ(sanitizeUtf8(r.out), r.out) << args.back();
    EXPECT_NE(r.out.find("run-\xEF\xBF\xBD"), std::string::npos) << args.back() << r.out;
  }
}

TEST(ScoreProgram, ExitCodesOfTheReportCard) {
  test::TempDir dir;
  // Writes a record of one card with a 600 s burn-in, so the cases built with it differ only in
  // the card's assessment and in the simulated mark.
  const auto run = [&](const std::string& name, const json& cards, bool simulated = false) {
    json gpu = {{"index", 0}, {"model", "RTX 4090"}};
    if (simulated) gpu["simulated"] = true;
    const json doc = {{"run", {{"profile", "diagnostic"}}},
                      {"gpus", json::array({gpu})},
                      {"modules", json::array({{{"module", "burnin"},
                                                {"per_gpu", json::array({{{"gpu_index", 0},
                                                                          {"metrics", {{"soak_s_sum", 600}}}}})}}})},
                      {"assessment", {{"cards", cards}}}};
    return test::writeCborFile(dir.path(), name, doc);
  };
  const std::string good = run("good.run.cbor", json::array({{{"gpu_index", 0}, {"outcome", "certified"}}}));
  const std::string bad = run("bad.run.cbor", json::array({{{"gpu_index", 0}, {"outcome", "fault"},
                                                             {"tldr", json::array({{{"line", 1}, {"key", "tldr.word.fault"}}})}}}));
  // One ranked record is enough for exit code 0; the missing file beside it costs one line on
  // standard error.
  const test::ProgramRun ranked = test::runProgram({"score", good, dir.path() + "/missing.run.cbor"});
  EXPECT_EQ(ranked.exit_code, 0);
  EXPECT_EQ(ranked.err, "score: cannot open or decode " + dir.path() + "/missing.run.cbor\n");
  EXPECT_NE(ranked.out.find("\n  Quenvale Score      ranked -- upload it; "), std::string::npos) << ranked.out;
  // Exit code 2 stands for a record that was read but is not ranked, 3 for a run that found
  // nothing to score.
  const test::ProgramRun faulty = test::runProgram({"score", bad});
  EXPECT_EQ(faulty.exit_code, 2);
  EXPECT_NE(faulty.out.find("\n  Quenvale Score      not ranked -- GPU 0: FAULTY\n\n"), std::string::npos) << faulty.out;
  // A run on a simulated card, as `collect` records one under XK_SIM_GPUS, is no evidence about a card.
  const test::ProgramRun simulated = test::runProgram({"score", run("sim.run.cbor", json::array({{{"gpu_index", 0},
                                                                                               {"outcome", "certified"}}}),
                                                                 true)});
  // The certified outcome does not help here: the simulated mark alone keeps the card out of the
  // ranking.
  EXPECT_EQ(simulated.exit_code, 2);
  EXPECT_NE(simulated.out.find("\n  Quenvale Score      not ranked -- a run on simulated cards is not compared on the "
                               "leaderboard\n"),
            std::string::npos)
      << simulated.out;
  const test::ProgramRun nothing =
      test::runProgram({"score", test::writeCborFile(dir.path(), "x.run.cbor", json{{"run", json::object()}})});
  EXPECT_EQ(nothing.exit_code, 3);
  EXPECT_NE(nothing.err.find("score: no burn-in metrics found"), std::string::npos);
  // A file that cannot be read is one line, not a second about metrics it could not have.
  const test::ProgramRun unreadable = test::runProgram({"score", dir.write("empty.run.cbor", "")});
  EXPECT_EQ(unreadable.exit_code, 3);
  EXPECT_EQ(unreadable.err, "score: cannot open or decode " + dir.path() + "/empty.run.cbor\n");
}

// A record holding a byte string (no record of this program does, and its JSON text would cost tens of
// times its size) or a string past the readers' cap is refused by every reader in one line that
// names what and the bound; a byte string deep in the assessment block as well as at the top.
TEST(RecordReaders, AByteStringOrAStringPastTheCapIsRefusedInOneLineByEveryReader) {
  test::TempDir dir;
  json doc = {{"run", {{"verdict", "Pass"}, {"profile", "diagnostic"}}},
              {"gpus", json::array({{{"index", 0}, {"uuid", "GPU-1"}}})},
              {"assessment", {{"cards", json::array({{{"gpu_index", 0}, {"outcome", "certified"}}})}}}};
  sealRunDocument(doc, false);
  json bytes = doc;
  // Exactly 16 MiB, which is not past the cap for strings, so it is the type and not the size that
  // gets it refused.
  bytes["gpus"][0]["uuid"] = json::binary(std::vector<uint8_t>(16u << 20, 0x41));
  json deep_bytes = doc;
  // Two bytes far down in the document, so a check of the size or of the top levels alone would
  // miss them.
  deep_bytes["assessment"]["cards"][0]["outcome"] = json::binary({0x63, 0x65});
  json long_text = doc;
  // 16777217 characters, one past the cap.
  long_text["gpus"][0]["uuid"] = std::string((16u << 20) + 1, 'A');
  struct Case {
    std::string file;
    std::string why;
  } cases[] = {
      {test::writeCborFile(dir.path(), "b.run.cbor", bytes), "a byte string (no document of this program holds one)"},
      {test::writeCborFile(dir.path(), "d.run.cbor", deep_bytes), "a byte string (no document of this program holds one)"},
      {test::writeCborFile(dir.path(), "t.run.cbor", long_text),
       "a string longer than 16 MiB (the longest any reader takes)"},
  };
  const std::map<std::string, std::optional<std::string>> env = {{"XK_DATA_DIR", dir.path() + "/store"}};
  for (const Case& c : cases) {
    // The five commands share one message and differ only in the name at its front. The edits also
    // broke the seal, yet verify must report the content it cannot read, with 3, and not a failed
    // seal, which gives 2.
    for (const char* command : {"verify", "cat", "pdf", "score", "qr"}) {
      const test::ProgramRun r = test::runProgram({command, c.file}, env);
      EXPECT_EQ(r.exit_code, 3) << command << " " << c.file;
      EXPECT_EQ(r.err, std::string(command) + ": cannot read " + c.file + ": " + c.why + "\n") << command;
      EXPECT_EQ(r.out, "") << command;
    }
  }
}

// A non-negative integer re-encoded as the CBOR negative integer N - 2^64 (major type 1, argument
// 2^64 - 1 - N), as Python's cbor2 writes it back after "-= 2**64": the library would read N again,
// and the seal would hold for a document every other reader reads otherwise. Every reader refuses
// it, naming the value and where it stands; a record log is read up to it and says so.
TEST(RecordReaders, AnIntegerBelowTheLeastKeptIsRefusedWithItsPlaceByEveryReader) {
  test::TempDir dir;
  json doc = {{"run", {{"verdict", "Pass"}, {"profile", "diagnostic"}, {"generated_at_unix_ms", 1766900000000}}},
              {"gpus", json::array({{{"index", 0}, {"uuid", "GPU-1"}}})}};
  sealRunDocument(doc, false);
  const std::string run = test::writeCborFile(dir.path(), "r.run.cbor", doc);
  // For N = 1766900000000 the script stores N - 2^64 = -18446742306809551616 and leaves the old
  // seal in the record. It then loads the file again and prints the value, to show what was really
  // written.
  const test::Captured shifted = test::runCapture(
      {XK_TEST_PYTHON, "-c",
       "import cbor2, sys\n"
       "d = cbor2.load(open(sys.argv[1], 'rb'))\n"
       "d['run']['generated_at_unix_ms'] -= 2**64\n"
       "open(sys.argv[1], 'wb').write(cbor2.dumps(d))\n"
       "print(cbor2.load(open(sys.argv[1], 'rb'))['run']['generated_at_unix_ms'])\n",
       run});
  // Without these two checks, a script that failed to change the file would leave the loop below
  // testing an ordinary record.
  ASSERT_EQ(shifted.exit_code, 0);
  ASSERT_EQ(shifted.out, "-18446742306809551616\n");  // what a reader of its own sees
  const std::string why =
      "an integer -18446742306809551616 below -2^63 (the least any reader keeps) at /run/generated_at_unix_ms";
  const std::map<std::string, std::optional<std::string>> env = {{"XK_DATA_DIR", dir.path() + "/store"}};
  for (const char* command : {"verify", "cat", "pdf", "score", "qr"}) {
    const test::ProgramRun r = test::runProgram({command, run}, env);
    EXPECT_EQ(r.exit_code, 3) << command;
    EXPECT_EQ(r.err, std::string(command) + ": cannot read " + run + ": " + why + "\n") << command;
    EXPECT_EQ(r.out, "") << command;
  }

  // A journal: the record before prints, then the refusal, and the command fails.
  const std::string journal = dir.path() + "/r.progress.cbor";
  ASSERT_TRUE(appendRecordLog(journal, json{{"event", "module_start"}, {"unix_ms", 1}}).ok());
  std::string second = "\xa1\x67unix_ms\x3b";  // {"unix_ms": -2^64 + 2}
  // The argument is 2^64 - 3, seven ff bytes and an fd. A CBOR negative integer is -1 minus its
  // argument, which gives -2^64 + 2.
  second += std::string(7, '\xff') + "\xfd";
  {
    // The bytes are written by hand because appendRecordLog is given JSON values, and the JSON
    // library's signed 64-bit integers cannot hold a number this low. The inner scope closes the
    // stream before the program reads the file.
    std::ofstream out(journal, std::ios::binary | std::ios::app);
    out << second;
  }
  const test::ProgramRun cat = test::runProgram({"cat", journal}, env);
  EXPECT_EQ(cat.exit_code, 3);
  EXPECT_EQ(cat.out, "[{\"event\":\"module_start\",\"unix_ms\":1}]\n");
  EXPECT_EQ(cat.err, "cat: cannot read " + journal + " past record 1: an integer -18446744073709551614 below -2^63 "
                     "(the least any reader keeps) at /unix_ms\n");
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
  // An extra word, a wrong case and a missing value all get the same usage line: on and off are
  // matched exactly.
  for (std::vector<std::string> args : {std::vector<std::string>{"settings", "no-upload", "off", "extra"},
                                        {"settings", "no-upload", "ON"}, {"settings", "no-upload"}}) {
    const test::ProgramRun r = test::runProgram(args, env);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, "usage: quenvale settings [no-upload on|off]\n");
  }
  EXPECT_EQ(test::runProgram({"settings"}, env).out, title + on);  // unchanged by the refusals
  // The saved setting is the file local_only in the data directory, and each run reads it anew.
  // Blanks and a line feed after the word off are ignored.
  dir.write("local_only", "off  \n");
  EXPECT_EQ(test::runProgram({"settings"}, env).out, title + off);
  dir.write("local_only", "");
  EXPECT_EQ(test::runProgram({"settings"}, env).out, title + on);
}

}  // namespace
}  // namespace xk::record_commands_test
