/*
 * Runs the program's recover and upload commands on scratch folders and checks exit codes, printed
 * text and the files left behind. The fixture plants what a stopped run leaves, either a lone
 * fault label or a parts folder with a progress journal. Recover turns the first into a diagnostic
 * document and the second into a run record with a report, then sends, queues or keeps them
 * depending on the flags and the server setting. Order matters inside a test: a leftover that was
 * recovered is not found again, so a second recover counts only what was planted since.
 */
#include "cli/recover_command.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "records/cbor_document.h"
#include "records/fault_label.h"
#include "records/progress_journal.h"
#include "records/run_document.h"
#include "records/run_paths.h"
#include "tests/support/http_test_server.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace xk::recover_command_test {
namespace {

namespace fs = std::filesystem;

const char* kDiagRecovered =
    "Recovered %s host-crash diagnostic%s from a prior run (a run of a card labelled faulty stopped before writing "
    "its report).";

std::string diagLine(const std::string& count, const std::string& tail) {
  char text[512];
  // The write stops at the buffer's 512 bytes, terminator included, and a longer sentence would be
  // cut without an error. The caller's tail is joined afterwards as a std::string, so its length
  // is not limited by the buffer.
  std::snprintf(text, sizeof text, kDiagRecovered, count.c_str(), count == "1" ? "" : "s");
  return text + tail + "\n";
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own two
// folders and no leftovers from another.
class RecoverProgram : public ::testing::Test {
 protected:
  // Leaves a label with no report or diagnostic beside it, which is what recover treats as a
  // stopped run of a labelled card. A failed ASSERT here returns from this helper only; the
  // calling test goes on.
  void label(const std::string& stem) const {
    CollectOptions labels;
    labels.specimen_id = "SN-1";
    ASSERT_TRUE(writeFaultLabel(m_runs.file(stem) + kLabelFileSuffix, "run-1", "1.0", labels, 1).ok());
  }
  // Plants a run that finished its bandwidth step and stopped in the next one. The part file
  // supplies the result to rebuild from, and the journal beside it supplies where the run stopped.
  void partialRun(const std::string& stem) const {
    const std::string parts = m_runs.file(stem) + kPartsFolderSuffix;
    fs::create_directories(parts);
    RunInfo info;
    info.in_progress = true;
    GpuModuleResult card;
    card.gpu_index = 0;
    card.status = Status::Pass;
    ASSERT_TRUE(writeRunArtifact(parts + "/part-0.cbor", info, Inventory{},
                                 {ModuleResult{"bandwidth", "transfer", Status::Pass, 1.0, {card}}})
                    .ok());
    // The last event is a start with no end after it. The "stopped during the memory sweep" line
    // and the vram_channel hypothesis expected in SentAndRefusedProducts come from this vram
    // entry.
    ASSERT_TRUE(journalStepEvent(parts + "/part-0.progress.cbor", "module_start", "vram", "", 1).ok());
  }
  test::ProgramRun recover(std::vector<std::string> extra, const std::string& server = "") const {
    std::vector<std::string> args = {"recover", "--dir", m_runs.path()};
    // The extra arguments go in front of the command word, because --no-upload is given before it:
    // {"--no-upload"} becomes --no-upload recover --dir <runs folder>.
    args.insert(args.begin(), extra.begin(), extra.end());
    std::map<std::string, std::optional<std::string>> env = {{"XK_DATA_DIR", m_store.path()}};
    // With an empty server string the variable is left out of the map altogether, rather than
    // passed as an empty address.
    if (!server.empty()) env["XK_SERVER_URL"] = server;
    return test::runProgram(args, env, m_runs.path());
  }

  // Kept apart from the swept folder, so a copy queued in the outbox cannot be mistaken for the
  // document recover writes next to the label.
  test::ScratchDir m_store;
  test::ScratchDir m_runs;
};

TEST_F(RecoverProgram, ArgumentsAndAnEmptyFolder) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // A --dir in last place has no value and gets the same words as an unknown option. In the second
  // case the error names --server even though a complete --dir x follows it.
  const std::vector<Case> cases = {
      {{"recover", "--dir"}, 3, "unknown recover option: --dir\n"},
      {{"recover", "--server", "--dir", "x"}, 3, "unknown recover option: --server\n"},
      {{"recover", "--verbose"}, 3, "unknown recover option: --verbose\n"},
  };
  for (const Case& c : cases) {
    const test::ProgramRun r = test::runProgram(c.args, {{"XK_DATA_DIR", m_store.path()}});
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  const test::ProgramRun empty = recover({});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, "No crash orphans found -- nothing to recover.\n");
}

TEST_F(RecoverProgram, AFolderThatCannotBeReadIsRefused) {
  m_runs.write("plain-file", "");
  struct Case {
    std::string dir;
    std::string reason;
  };
  // The reasons are the system's own texts for ENOENT and ENOTDIR, so the path must fail in
  // exactly these two ways.
  const Case cases[] = {{m_runs.file("missing"), "No such file or directory"},
                        {m_runs.file("plain-file"), "Not a directory"}};
  for (const Case& c : cases) {
    const test::ProgramRun r = test::runProgram({"--no-upload", "recover", "--dir", c.dir}, {{"XK_DATA_DIR", m_store.path()}});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, "error: cannot read the folder " + c.dir + ": " + c.reason + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(RecoverProgram, AnOrphanWhoseDocumentCannotBeWrittenIsNamedAndKept) {
  label("r1");
  // A folder where the diagnostic document would go: the write cannot replace it.
  fs::create_directory(m_runs.file("r1.host-crash.diag.cbor"));
  const test::ProgramRun r = recover({"--no-upload"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "");
  const std::string prefix = "error: " + m_runs.file("r1.label.cbor") + " could not be recovered: ";
  // Searching backwards from position 0 can match only at the start, so this is a "begins with"
  // test.
  EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
  // The closing words "; it stays for a later recovery" and the newline take 32 characters, so
  // more than 40 after the prefix means at least 9 characters of actual reason.
  EXPECT_GT(r.err.size(), prefix.size() + 40) << "no reason given: " << r.err;
  // The first newline being the last character proves that the error is a single line.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_NE(r.err.find("; it stays for a later recovery\n"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(m_runs.file("r1.label.cbor")));

  // Once the way is clear, the next recovery takes it.
  fs::remove(m_runs.file("r1.host-crash.diag.cbor"));
  const test::ProgramRun again = recover({"--no-upload"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(fs::exists(m_runs.file("r1.host-crash.diag.cbor")));
}

TEST_F(RecoverProgram, LabelOnlyFolderKeptLocal) {
  label("r1");
  const test::ProgramRun r = recover({"--no-upload"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "Recovered 1 host-crash diagnostic(s) from a prior run (a run of a card labelled faulty stopped before "
            "writing its report). Kept on this machine, not sent.\n");
  // The label is renamed once its diagnostic exists; under the new name it no longer counts as a
  // leftover.
  EXPECT_TRUE(fs::exists(m_runs.file("r1.label.cbor.recovered")));
  EXPECT_TRUE(fs::exists(m_runs.file("r1.host-crash.diag.cbor")));
  // With --no-upload the outbox folder is not even created, so a later upload has nothing queued
  // from this run.
  EXPECT_FALSE(fs::exists(m_store.file("outbox")));
}

TEST_F(RecoverProgram, NoServerReachableKeepsItQueued) {
  label("r1");
  std::string closed;
  {
    // The URL is copied out before the block ends and the server object is destroyed, which leaves
    // a well-formed address with its server gone.
    test::HttpTestServer gone;
    closed = gone.url();
  }
  const test::ProgramRun r = recover({}, closed);
  // An unreachable server is not a failure as long as the document is queued; compare
  // WithoutAnOutboxTheCommandFails, where the same printed words come with exit code 3.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Recovered 1 host-crash diagnostic(s) from a prior run (a run of a card labelled faulty stopped before "
            "writing its report). Not sent: kept on this computer (send later with: quenvale upload).\n");
  EXPECT_TRUE(fs::exists(m_store.file("outbox/r1.host-crash.diag.cbor")));
}

TEST_F(RecoverProgram, SentAndRefusedProducts) {
  test::HttpTestServer server;
  server.setDefault({200, test::kAcceptedBody, {}});
  label("r1");
  label("r2");
  partialRun("p1");
  const test::ProgramRun sent = recover({}, server.url());
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  const std::string run = m_runs.file("p1.run.cbor");
  const std::string report = m_runs.file("p1.run.pdf");
  EXPECT_EQ(sent.out, "Wrote " + report + "\n" + diagLine("2", " Sent to the server.") +
                          "Recovered 1 interrupted run -- uploaded to the server for analysis.\n"
                          "A PREVIOUS RUN DID NOT FINISH.\n"
                          "  What stopped it: The program ended before the run finished, so this run says nothing "
                          "about the card. Re-run on a stable bench.\n"
                          "  Look at these first (hypotheses, not findings):\n"
                          "    - vram_channel -- stopped during the memory sweep\n"
                          "  Report: " + report + "\n");
  // Two labels and one partial run make three requests. Checking the first and the last path pins
  // the order: diagnostics go before the run record.
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[0].path, "/v1/diag");
  EXPECT_EQ(server.requests()[2].path, "/v1/runs");

  // The new answer applies to the second recover only. That one reports a single diagnostic
  // because r1, r2 and p1 were already dealt with, and a refusal, unlike an unreachable server,
  // fails the command.
  server.setDefault({409, "{\"detail\":\"seen before\"}", {}});
  label("r3");
  const test::ProgramRun refused = recover({}, server.url());
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_EQ(refused.out,
            "Recovered 1 host-crash diagnostic(s) from a prior run (a run of a card labelled faulty stopped before "
            "writing its report). The server refused it: kept in the rejected folder of the outbox.\n");
  EXPECT_TRUE(fs::exists(m_store.file("outbox/rejected/r3.host-crash.diag.cbor")));
}

TEST_F(RecoverProgram, WithoutAnOutboxTheCommandFails) {
  label("r1");
  // A regular file stands where the data folder's parent should be, so no outbox can be created
  // below it. The swept folder is elsewhere, so the diagnostic itself is still written.
  m_store.write("file", "");
  const test::ProgramRun r = test::runProgram({"recover", "--dir", m_runs.path()},
                                              {{"XK_DATA_DIR", m_store.file("file") + "/store"},
                                               {"XK_SERVER_URL", "http://127.0.0.1:9"}});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out,
            "Recovered 1 host-crash diagnostic(s) from a prior run (a run of a card labelled faulty stopped before "
            "writing its report). Not sent: kept on this computer (send later with: quenvale upload).\n");
  EXPECT_TRUE(fs::exists(m_runs.file("r1.host-crash.diag.cbor")));
}

TEST_F(RecoverProgram, AnotherAccountsRunsAreOnlyCounted) {
  test::ScratchDir elsewhere;
  // A symbolic link named like a parts folder is enough to be counted as another account's,
  // although this same process made the folder it points to. Recover does not follow it, and the
  // exit code stays 0.
  fs::create_directory_symlink(elsewhere.path(), m_runs.file("theirs.run.cbor.parts"));
  const test::ProgramRun r = recover({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "1 interrupted run(s) in " + m_runs.path() +
                       " were written by another account, so this one leaves them alone. Run `quenvale recover "
                       "--dir` as that account.\n");
}

TEST_F(RecoverProgram, StandardFoldersSweepTheCurrentDirectoryOnce) {
  // The working directory is the store's runs folder: one orphan there is recovered once.
  const std::string runs = m_store.file("runs");
  fs::create_directories(runs);
  CollectOptions labels;
  ASSERT_TRUE(writeFaultLabel(runs + "/r1.label.cbor", "run-1", "1.0", labels, 1).ok());
  // Without --dir the program picks the folders itself. TMPDIR points at an empty scratch folder,
  // which keeps the machine's real temp folder, and any leftovers in it, out of the count.
  const test::ProgramRun r =
      test::runProgram({"--no-upload", "recover"}, {{"XK_DATA_DIR", m_store.path()}, {"TMPDIR", m_runs.path()}}, runs);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "Recovered 1 host-crash diagnostic(s) from a prior run (a run of a card labelled faulty stopped before "
            "writing its report). Kept on this machine, not sent.\n");
  const test::ProgramRun none =
      test::runProgram({"--no-upload", "recover"}, {{"XK_DATA_DIR", m_store.path()}, {"TMPDIR", m_runs.path()}}, runs);
  EXPECT_EQ(none.out, "No crash orphans found in the system temp dir, the current directory or " + runs +
                          " -- nothing to recover.\n");
}

TEST(UploadProgram, FilesAndTheServerOption) {
  test::ScratchDir store;
  test::HttpTestServer server;
  server.setDefault({200, test::kAcceptedBody, {}});
  const std::string run = store.file("a.run.cbor");
  ASSERT_TRUE(writeRunArtifact(run, RunInfo{}, Inventory{}, {}).ok());
  const test::ProgramRun sent =
      test::runProgram({"upload", "--server", server.url(), run}, {{"XK_DATA_DIR", store.path()}});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(sent.out, "Upload: sent 1 to " + server.url() + ".\n");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/v1/runs");

  // A record changed after it was sealed is refused, and nothing is sent.
  nlohmann::json document = nlohmann::json::parse(loadRunJson(run));
  // The verdict changes but the seal stored in the document does not. Encoding it again as CBOR
  // keeps the file readable, so the refusal comes from the seal check and not from parsing.
  document["run"]["verdict"] = "Pass";
  store.write("b.run.cbor", jsonToCbor(document.dump()));
  const test::ProgramRun changed =
      test::runProgram({"upload", "--server", server.url(), store.file("b.run.cbor")}, {{"XK_DATA_DIR", store.path()}});
  EXPECT_EQ(changed.exit_code, 3);
  EXPECT_EQ(changed.err, "upload: " + store.file("b.run.cbor") +
                             " does not verify against its seal (changed after it was written, or never sealed) -- "
                             "nothing was sent\n");
  // The server still holds the one request from the first upload, so an unchanged count shows that
  // the altered record was never sent.
  EXPECT_EQ(server.requests().size(), 1u);

  // "--server" in last place is a file name.
  const test::ProgramRun alone = test::runProgram({"upload", "--server"}, {{"XK_DATA_DIR", store.path()},
                                                                          {"XK_SERVER_URL", server.url()}});
  EXPECT_EQ(alone.exit_code, 3);
  EXPECT_EQ(alone.err, "upload: --server cannot be read as a report (CBOR) -- nothing was sent\n");
}

}  // namespace
}  // namespace xk::recover_command_test
