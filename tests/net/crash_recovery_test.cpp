#include "net/crash_recovery.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/bounded_json.h"
#include "net/outbox.h"
#include "records/cbor_document.h"
#include "records/fault_label.h"
#include "records/integrity/integrity.h"
#include "records/integrity/record_log.h"
#include "records/run_directory.h"
#include "records/owner_lock.h"
#include "records/part_digest.h"
#include "records/progress_journal.h"
#include "records/run_document.h"
#include "records/merge_parts.h"
#include "records/run_paths.h"
#include "records/runs_index.h"
#include "tests/support/http_test_server.h"
#include "tests/support/scratch_dir.h"

namespace xk::crash_recovery_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class CrashRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XK_DATA_DIR", m_store.path().c_str(), 1);
    m_identity.version = "1.2.3";
    m_identity.contributor_id = "0123456789abcdef0123456789abcdef";
  }

  std::string base(const std::string& stem) const { return m_runs.file(stem); }
  std::string parts(const std::string& stem) const { return base(stem) + kPartsFolderSuffix; }
  std::string outbox() const { return m_store.file("outbox"); }

  void label(const std::string& stem) const {
    CollectOptions labels;
    labels.specimen_id = "SN-7";
    labels.fault_labels = {"vram", "power"};
    labels.note = "artifacts after 3 min";
    ASSERT_TRUE(writeFaultLabel(base(stem) + kLabelFileSuffix, "run-7", "1.2.3", labels, 1).ok());
  }
  void partsFolder(const std::string& stem) const { fs::create_directories(parts(stem)); }
  void journalStep(const std::string& path, const std::string& module) const {
    ASSERT_TRUE(journalStepEvent(path, "module_start", module, "", 1).ok());
  }
  // A worker's part document: the in-progress run document of the steps it finished.
  void part(const std::string& stem, const std::string& name, Status status) const {
    RunInfo info;
    info.in_progress = true;
    info.run_id = "run-" + stem;
    GpuModuleResult card;
    card.gpu_index = 0;
    card.status = status;
    card.metrics["bandwidth_gbps"] = Measurement(812.5);
    const std::vector<ModuleResult> results = {ModuleResult{"bandwidth", "transfer", status, 2.0, {card}}};
    ASSERT_TRUE(writeRunArtifact(parts(stem) + "/" + name, info, Inventory{}, results).ok());
  }
  json document(const std::string& path) const { return parseJsonBounded(loadRunJson(path)); }
  RecoverySummary recover(const std::string& server = "", bool local_only = false) const {
    return recoverOrphans(m_runs.path(), server, m_identity, "", local_only);
  }

  test::ScratchDir m_store;
  test::ScratchDir m_runs;
  BuildInfo m_identity;
};

TEST_F(CrashRecovery, LabelledRunBecomesAHostCrashDiagnosticQueuedOffline) {
  label("r1");
  partsFolder("r1");
  journalStep(parts("r1") + "/part-0.progress.cbor", "vram");
  journalStep(parts("r1") + "/part-0.progress.cbor", "vram");  // no measurements: the parts pass writes too

  const RecoverySummary summary = recover();
  EXPECT_EQ(summary.diags_written, 2);  // the label, then the parts folder without documents
  EXPECT_EQ(summary.queued, 2);
  EXPECT_EQ(summary.outcomeClass(""), 0);
  EXPECT_STREQ(summary.outcomeKey(""), "recover.queued");
  EXPECT_TRUE(fs::exists(base("r1") + ".label.cbor.recovered"));
  EXPECT_FALSE(fs::exists(base("r1") + kLabelFileSuffix));
  EXPECT_TRUE(fs::exists(parts("r1") + ".recovered"));
  EXPECT_EQ(outboxCount(outbox()), 2);

  const json diag = document(base("r1") + kHostCrashDiagSuffix);
  EXPECT_EQ(diag["error_class"], "host-crash");
  EXPECT_EQ(diag["host"]["os"], "linux");
  EXPECT_EQ(diag["contributor_id"], m_identity.contributor_id);
  EXPECT_EQ(diag["notes"],
            "interrupted run with no flushed metrics: it stopped before its first step ended. The host may have "
            "crashed or restarted, or the program was ended. last_module=vram (module_start).");

  // Nothing left to find.
  EXPECT_EQ(recover().diags_written, 0);
}

TEST_F(CrashRecovery, LabelNotesCarryTheLabelAndTheNarration) {
  label("r1");
  const std::string journal = base("r1") + kJournalSuffix;
  journalStep(journal, "pulse");
  ASSERT_TRUE(journalDidtRung(journal, "pulse", 0, 4, 12, 2500.0, 50, 2).ok());
  const RecoverySummary summary = recover("", true);
  EXPECT_EQ(summary.diags_written, 1);
  EXPECT_EQ(summary.diags_kept_local, 1);
  EXPECT_EQ(outboxCount(outbox()), 0);
  const json diag = document(base("r1") + kHostCrashDiagSuffix);
  EXPECT_EQ(diag["notes"],
            "host crash during a labeled-faulty run: run.json was never written (the card likely crashed/rebooted "
            "the whole host). run_id=run-7. fault_classes=vram,power. specimen_id=SN-7. last_module=pulse "
            "(module_start); the di/dt sweep before it stopped: GPU 0 had started rung 5 of 12 (2.5 kHz, duty 50%). "
            "note=artifacts after 3 min");
  EXPECT_EQ(diag["failure_contexts"], json::array({"host-crash recovery: orphaned r1.label.cbor"}));
}

TEST_F(CrashRecovery, WhatIsNotAnOrphanIsLeftAlone) {
  // A label beside its run file; a run whose collecting process lives; a run whose collecting
  // process died but whose worker lives on; a parts folder whose journals tell nothing.
  label("done");
  m_runs.write("done.run.cbor", "x");
  label("live");
  partsFolder("live");
  OwnerLockResult held = acquireOwnerLock(parts("live") + "/" + kOwnerLockName);
  ASSERT_TRUE(held.lock);
  partsFolder("worker");
  part("worker", kGroupPartName, Status::Pass);
  ASSERT_TRUE(acquireOwnerLock(parts("worker") + "/" + kOwnerLockName).lock);  // taken and dropped
  OwnerLockResult worker = acquireOwnerLock(workerLockPath(parts("worker") + "/" + kGroupPartName));
  ASSERT_TRUE(worker.lock);
  partsFolder("mute");

  EXPECT_TRUE(runOwnedByLiveProcess(base("live")));
  EXPECT_TRUE(runOwnedByLiveProcess(base("worker")));
  EXPECT_EQ(listCrashOrphans(m_runs.path()), std::vector<std::string>{base("mute")});
  const RecoverySummary summary = recover();
  EXPECT_EQ(summary.diags_written + summary.partials_written, 0);
  EXPECT_TRUE(fs::exists(base("done") + kLabelFileSuffix));
  EXPECT_TRUE(fs::exists(base("live") + kLabelFileSuffix));
  EXPECT_FALSE(fs::exists(base("worker") + kRunFileSuffix));
  // The mute folder held nothing a run measured: it is a leftover, and goes.
  EXPECT_FALSE(fs::exists(parts("mute")));
  EXPECT_EQ(summary.leftovers_removed, 1);
  EXPECT_EQ(countForeignOrphans(m_runs.path()), 0);

  // Once the worker is gone, its run is recovered.
  worker.lock.reset();
  EXPECT_EQ(recover().partials_written, 1);
}

TEST_F(CrashRecovery, LeftoversOfKilledRunsAreRemovedAndNothingElse) {
  // A process id that is certainly not running: a child that has been reaped.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const std::string gone = ".tmp." + std::to_string(dead) + "-1";
  const std::string alive = ".tmp." + std::to_string(::getpid()) + "-1";
  test::ScratchDir elsewhere;
  elsewhere.write("target.run.cbor" + gone, "x");

  struct Entry {
    std::string path;  // a file, or a folder when it ends in "/"
    bool stays;
  };
  const std::vector<Entry> entries = {
      {"a.run.cbor" + gone, false},                      // an interrupted write of a run file
      {"a.run.cbor" + alive, true},                      // its writer still runs
      {"notes.txt" + gone, true},                        // not a run file's: not ours to judge
      {"b.run.cbor.probe", false},                       // the probe's file beside the run
      {"b.run.cbor.probe" + gone, false},
      {"c.run.cbor.parts/owner.lock", false},            // a run killed before it measured anything
      {"d.run.cbor.parts/probe", false},                 // the probe's scratch folder
      {"d.run.cbor.parts/part-group.cbor.telemetry.cbor", false},
      {"e.run.cbor.parts/part-0.progress.cbor", true},   // a journal: evidence
      {"e.run.cbor.parts/part-0.cbor" + gone, false},    // but its dead temporary goes
      {"f.run.cbor.parts/part-0.cbor.telemetry.cbor", true},
      {"g.run.cbor.parts/", true},                       // told by the journal beside it
      {"g.progress.cbor", true},
      {"h.run.cbor.parts/", true},                       // its label still waits for recovery
      {"h.label.cbor", true},
      {"j.progress.cbor", true},                         // a killed run's journal beside it stays
      {"j.progress.cbor.clock", false},                  // but the clock its dead worker published goes
      {"j.progress.cbor.clock.tmp", false},
      {"e.run.cbor.parts/part-0.progress.cbor.clock", false},
      {"k.run.cbor.parts.recovered/part-group.cbor", true},  // what recovery kept
      {"k.run.cbor.parts.recovered/part-group.cbor" + gone, false},
      {"k.run.cbor.parts.recovered/part-group.progress.cbor.clock", false},
      {"l.run.cbor.parts/part-0.cbor", true},            // a live run: its clock stays
      {"l.progress.cbor.clock", true},
  };
  for (const Entry& e : entries) {
    fs::create_directories(fs::path(m_runs.file(e.path)).parent_path());
    if (e.path.back() != '/') m_runs.write(e.path, "x");
  }
  fs::create_symlink(elsewhere.file("target.run.cbor" + gone), m_runs.file("link.run.cbor" + gone));
  fs::create_directory_symlink(elsewhere.path(), m_runs.file("i.run.cbor.parts"));

  // The label h makes a diagnostic that could not be written: keep h for this test.
  fs::create_directories(base("h") + kHostCrashDiagSuffix + "/blocker");
  OwnerLockResult live = acquireOwnerLock(parts("l") + "/" + kOwnerLockName);
  ASSERT_TRUE(live.lock);
  EXPECT_EQ(removeLeftovers(m_runs.path()), 11);
  for (const Entry& e : entries) {
    std::string path = m_runs.file(e.path);
    if (path.back() == '/') path.pop_back();
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), e.stays) << e.path;
  }
  EXPECT_TRUE(fs::is_symlink(m_runs.file("link.run.cbor" + gone)));
  EXPECT_TRUE(fs::exists(elsewhere.file("target.run.cbor" + gone)));
  EXPECT_TRUE(fs::is_symlink(m_runs.file("i.run.cbor.parts")));
  EXPECT_EQ(removeLeftovers(m_runs.path()), 0);
}

TEST_F(CrashRecovery, ARebuiltRunIsIndexedAndItsPartsFolderKeptUnderItsRecoveredName) {
  partsFolder("r1");
  part("r1", "part-0.cbor", Status::Pass);
  journalStep(parts("r1") + "/part-0.progress.cbor", "vram");
  RecoverySummary first = recover("", true);
  ASSERT_EQ(first.partials_written, 1);
  const std::vector<json> index = readRecordLog(m_runs.file(kRunsIndexName));
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0]["file"], "r1.run.cbor");
  EXPECT_EQ(index[0]["run_id"], "run-r1");
  EXPECT_FALSE(fs::exists(parts("r1")));
  EXPECT_TRUE(fs::exists(parts("r1") + ".recovered/part-0.cbor"));
  EXPECT_TRUE(fs::exists(parts("r1") + ".recovered/part-0.progress.cbor"));

  const std::string sealed = m_runs.read("r1.run.cbor");
  RecoverySummary second = recover("", true);
  EXPECT_EQ(second.partials_written + second.sealed_runs_indexed + second.sealed_parts_removed, 0);
  EXPECT_EQ(m_runs.read("r1.run.cbor"), sealed);
  EXPECT_EQ(readRecordLog(m_runs.file(kRunsIndexName)).size(), 1u);
}

TEST_F(CrashRecovery, AFolderAnEarlierRecoveryMarkedIsRecoveredAgainWhenResultsArrive) {
  // What an earlier recovery left: the run file, and the parts folder marked "recovered".
  partsFolder("r1");
  part("r1", "part-0.cbor", Status::Pass);
  m_runs.write("r1.run.cbor", jsonToCbor(mergePartialRun({loadRunJson(parts("r1") + "/part-0.cbor")},
                                                         WorkerOutcome{-1, WorkerEnd::interrupted, "vram (module_start)", {}},
                                                         false)));
  ASSERT_TRUE(markPartsRecovered(parts("r1")));
  EXPECT_TRUE(listCrashOrphans(m_runs.path()).empty());

  // A worker that was not stopped in time writes its result after that recovery.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  part("r1", "part-1.cbor", Status::Fail);
  EXPECT_EQ(listCrashOrphans(m_runs.path()), std::vector<std::string>{base("r1")});
  RecoverySummary again = recover("", true);
  EXPECT_EQ(again.partials_written, 1);
  ASSERT_EQ(again.warnings.size(), 1u);
  EXPECT_EQ(again.warnings[0], parts("r1") + " gained results after r1.run.cbor was recovered from it; recovered "
                               "it again with them");
  const json run = document(base("r1") + kRunFileSuffix);
  EXPECT_EQ(run["modules"][0]["per_gpu"].size(), 2u);
  EXPECT_EQ(run["run"]["verdict"], "Fail");
  EXPECT_EQ(readRecordLog(m_runs.file(kRunsIndexName)).size(), 1u);
  EXPECT_TRUE(listCrashOrphans(m_runs.path()).empty());
}

// A sealed run file of one finished step, whose worker ended as disposition says ("ok": none).
std::string sealedRecord(const std::string& run_id, WorkerEnd disposition) {
  RunInfo info;
  info.command = "collect";
  info.run_id = run_id;
  GpuModuleResult card;
  card.gpu_index = 0;
  card.status = Status::Pass;
  const std::string document =
      buildRunDocument(info, Inventory{}, {ModuleResult{"bandwidth", "transfer", Status::Pass, 2.0, {card}}});
  if (disposition == WorkerEnd::ok) return jsonToCbor(document);
  return jsonToCbor(mergePartialRun({document}, WorkerOutcome{-1, disposition, "worker exit 3", {}}, false));
}

TEST_F(CrashRecovery, ARunKilledAfterItsRecordWasSealedJoinsTheIndexAndItsPartsFolderGoes) {
  // done: killed before its index entry; indexed: killed after it; kept: a failed worker's parts,
  // kept as evidence; edited: changed after its seal.
  for (const std::string stem : {"done", "indexed", "kept", "edited"}) {
    m_runs.write(stem + ".run.cbor", sealedRecord(stem, stem == "kept" ? WorkerEnd::crashed : WorkerEnd::ok));
    partsFolder(stem);
    part(stem, "part-group.cbor", Status::Pass);
    m_runs.write(stem + ".run.cbor.parts/owner.lock", "");
    journalStep(base(stem) + kJournalSuffix, "bandwidth");
  }
  ASSERT_TRUE(appendRecordLog(m_runs.file(kRunsIndexName),
                              runsIndexEntryOf("indexed.run.cbor", document(base("indexed") + kRunFileSuffix))));
  std::string edited = loadRunJson(base("edited") + kRunFileSuffix);
  edited.replace(edited.find("\"Pass\""), 6, "\"Fail\"");
  m_runs.write("edited.run.cbor", jsonToCbor(edited));

  const RecoverySummary summary = recover("", true);
  EXPECT_EQ(summary.partials_written + summary.diags_written, 0);
  EXPECT_EQ(summary.sealed_runs_indexed, 2);   // done and kept
  EXPECT_EQ(summary.sealed_parts_removed, 2);  // done and indexed
  ASSERT_EQ(summary.warnings.size(), 1u);
  EXPECT_EQ(summary.warnings[0], base("edited") + ".run.cbor does not verify against its seal; "
                                 "edited.run.cbor.parts beside it is left as it is");
  std::vector<std::string> files;
  for (const json& entry : readRecordLog(m_runs.file(kRunsIndexName))) files.push_back(entry["file"]);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"done.run.cbor", "indexed.run.cbor", "kept.run.cbor"}));
  EXPECT_FALSE(fs::exists(parts("done")));
  EXPECT_FALSE(fs::exists(base("done") + kJournalSuffix));
  EXPECT_FALSE(fs::exists(parts("indexed")));
  EXPECT_TRUE(fs::exists(parts("kept") + "/part-group.cbor"));
  EXPECT_TRUE(fs::exists(parts("edited") + "/part-group.cbor"));
  EXPECT_EQ(document(base("done") + kRunFileSuffix)["run"]["run_id"], "done");

  // Twice changes nothing the second time.
  const RecoverySummary again = recover("", true);
  EXPECT_EQ(again.sealed_runs_indexed + again.sealed_parts_removed + again.partials_written, 0);
  EXPECT_EQ(readRecordLog(m_runs.file(kRunsIndexName)).size(), 3u);
  EXPECT_TRUE(fs::exists(parts("kept")));
}

TEST_F(CrashRecovery, AnEditedPartAndAPartWithoutADigestAreLeftOutAndNamed) {
  partsFolder("r1");
  part("r1", "part-0.cbor", Status::Pass);
  part("r1", "part-1.cbor", Status::Pass);
  part("r1", "part-2.cbor", Status::Pass);
  // part-1 edited after it was written: a Pass made a Fail, its digest left as it was.
  json edited = document(parts("r1") + "/part-1.cbor");
  edited["modules"][0]["per_gpu"][0]["status"] = "Fail";
  m_runs.write("r1.run.cbor.parts/part-1.cbor", jsonToCbor(edited.dump()));
  // part-2 edited the same way, its digest taken out.
  json undigested = document(parts("r1") + "/part-2.cbor");
  undigested["modules"][0]["per_gpu"][0]["status"] = "Fail";
  undigested["integrity"].erase(kPartDigestKey);
  m_runs.write("r1.run.cbor.parts/part-2.cbor", jsonToCbor(undigested.dump()));
  // r2's only part carries a digest member that is not text.
  partsFolder("r2");
  part("r2", "part-0.cbor", Status::Pass);
  json wrong = document(parts("r2") + "/part-0.cbor");
  wrong["integrity"][kPartDigestKey] = json::binary({1, 2, 3});
  std::string wrong_bytes;
  json::to_cbor(wrong, wrong_bytes);
  m_runs.write("r2.run.cbor.parts/part-0.cbor", wrong_bytes);

  const RecoverySummary summary = recover("", true);
  EXPECT_EQ(summary.partials_written, 1);
  std::vector<std::string> warnings = summary.warnings;  // the folders come in listing order
  std::sort(warnings.begin(), warnings.end());
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                parts("r1") + "/part-1.cbor is unreadable or not what the run wrote (its digest does not match); it "
                              "is left out of r1.run.cbor",
                parts("r1") + "/part-2.cbor carries no digest of what the run wrote, so it may have been edited; it "
                              "is left out of r1.run.cbor",
                parts("r2") + "/part-0.cbor is unreadable or not what the run wrote (its digest does not match); it "
                              "is left out, and no other result of the run is left to rebuild its record from"}));
  EXPECT_EQ(summary.refused_parts, 3);
  const std::string r1_text = loadRunJson(base("r1") + kRunFileSuffix);
  EXPECT_EQ(verifyIntegrity(r1_text), integrityHashOf(r1_text));
  const json r1 = parseJsonBounded(r1_text);
  EXPECT_EQ(r1["modules"][0]["per_gpu"].size(), 1u);
  EXPECT_EQ(r1["run"]["verdict"], "Inconclusive");
  EXPECT_EQ(r1["run"]["partial"]["refused_parts"], json::array({"part-1.cbor", "part-2.cbor"}));
  EXPECT_FALSE(r1["run"]["partial"].contains("unverified_parts"));
  // Nothing of r2 could be trusted: no run file is made of it.
  EXPECT_FALSE(fs::exists(base("r2") + kRunFileSuffix));
}

TEST_F(CrashRecovery, ARunThatCouldNotKeepAResultIsRebuiltWithTheFailedWriteAsItsStop) {
  partsFolder("r1");
  part("r1", "part-group.cbor", Status::Pass);
  const std::string journal = base("r1") + kJournalSuffix;
  ASSERT_TRUE(journalStepEvent(journal, "module_done", "bandwidth", "Pass", 1).ok());
  ASSERT_TRUE(journalStepEvent(journal, "module_start", "interconnect", "", 2).ok());
  ASSERT_TRUE(journalStepEvent(journal, "write_failed", "interconnect",
                               "cannot write /x/part-group.cbor: No space left on device", 3)
                  .ok());
  ASSERT_EQ(recover("", true).partials_written, 1);
  const json run = document(base("r1") + kRunFileSuffix);
  EXPECT_EQ(run["modules"][0]["module"], "bandwidth");
  const json& worker = run["run"]["partial"]["workers"][0];
  EXPECT_EQ(worker["disposition"], "write_failed");
  EXPECT_EQ(worker["detail"], "a write of the run failed after 'interconnect': cannot write /x/part-group.cbor: No "
                              "space left on device; no later step started");
}

TEST_F(CrashRecovery, LinksAreForeignAndCountOnce) {
  test::ScratchDir elsewhere;
  fs::create_directory(elsewhere.file("p"));
  fs::create_directory_symlink(elsewhere.file("p"), parts("theirs"));
  fs::create_symlink(elsewhere.file("p"), base("theirs") + kLabelFileSuffix);
  EXPECT_EQ(countForeignOrphans(m_runs.path()), 1);
  EXPECT_EQ(recover().diags_written, 0);
  EXPECT_TRUE(fs::is_symlink(parts("theirs")));
}

TEST_F(CrashRecovery, AnotherAccountsRunIsOneForeignOrphan) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  constexpr uid_t kNobody = 65534;
  partsFolder("theirs");
  journalStep(parts("theirs") + "/part-0.progress.cbor", "vram");
  label("theirs");
  ASSERT_EQ(::lchown(parts("theirs").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::lchown((base("theirs") + kLabelFileSuffix).c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(countForeignOrphans(m_runs.path()), 1);
  EXPECT_EQ(recover().diags_written, 0);
  EXPECT_TRUE(fs::exists(parts("theirs")));
  EXPECT_TRUE(fs::exists(base("theirs") + kLabelFileSuffix));
}

TEST_F(CrashRecovery, LocalOnlyMarkerKeepsTheRunLocal) {
  for (const std::string marker_dir : {"a.run.cbor.parts", "b.run.cbor.parts.recovered"}) {
    fs::create_directories(m_runs.file(marker_dir));
    m_runs.write(marker_dir + "/" + kLocalOnlyName, "");
  }
  label("a");
  label("b");
  EXPECT_TRUE(isLocalOnlyRun(base("a")));
  EXPECT_TRUE(isLocalOnlyRun(base("b")));
  const RecoverySummary summary = recover("http://127.0.0.1:9");
  EXPECT_EQ(summary.diags_written, 2);
  EXPECT_EQ(summary.diags_kept_local, 2);
  EXPECT_EQ(summary.queued + summary.sent + summary.queue_failed, 0);
}

TEST_F(CrashRecovery, DocumentThatCannotBeWrittenLeavesTheOrphanInPlace) {
  label("r1");
  fs::create_directories(base("r1") + kHostCrashDiagSuffix + "/blocker");
  partsFolder("r2");
  journalStep(parts("r2") + "/part-0.progress.cbor", "vram");
  fs::create_directories(base("r2") + kHostCrashDiagSuffix + "/blocker");

  const RecoverySummary summary = recover();
  EXPECT_EQ(summary.diags_written, 0);
  EXPECT_EQ(summary.queued + summary.queue_failed, 0);
  EXPECT_TRUE(fs::exists(base("r1") + kLabelFileSuffix));
  EXPECT_TRUE(fs::exists(parts("r2")));
  // Each is named with the reason, for the command to tell.
  ASSERT_EQ(summary.failures.size(), 2u);
  EXPECT_EQ(summary.failures[0].rfind(base("r1") + kLabelFileSuffix + " could not be recovered: ", 0), 0u)
      << summary.failures[0];
  EXPECT_EQ(summary.failures[1].rfind(parts("r2") + " could not be recovered: ", 0), 0u) << summary.failures[1];
}

TEST_F(CrashRecovery, AnInventoryPartAloneIsToldByTheDiagnostic) {
  // Workers that died before flushing a step leave the inventory part only: no step to rebuild.
  partsFolder("r1");
  m_runs.write("r1.run.cbor.parts/part-inventory.cbor", jsonToCbor(R"({"gpus": [], "host": {}})"));
  journalStep(parts("r1") + "/part-1.progress.cbor", "gemm");
  const RecoverySummary summary = recover("", true);
  EXPECT_EQ(summary.partials_written, 0);
  EXPECT_EQ(summary.diags_written, 1);
  EXPECT_FALSE(fs::exists(base("r1") + kRunFileSuffix));
  EXPECT_TRUE(fs::exists(parts("r1") + ".recovered/part-inventory.cbor"));
  EXPECT_EQ(document(base("r1") + kHostCrashDiagSuffix)["notes"],
            "interrupted run with no flushed metrics: it stopped before its first step ended. The host may have "
            "crashed or restarted, or the program was ended. last_module=gemm (module_start).");
  EXPECT_EQ(summary.refused_diags, 0);
}

// The only part of a run that held a step's result is refused: the diagnostic that tells the run
// names it, and says the run kept results, not that it stopped in its first step.
TEST_F(CrashRecovery, ARunWhoseResultsWereAllRefusedIsToldByADiagnosticNamingThem) {
  partsFolder("r1");
  part("r1", "part-0.cbor", Status::Pass);
  json undigested = document(parts("r1") + "/part-0.cbor");
  undigested["integrity"].erase(kPartDigestKey);
  m_runs.write("r1.run.cbor.parts/part-0.cbor", jsonToCbor(undigested.dump()));
  journalStep(parts("r1") + "/part-0.progress.cbor", "burnin");
  const RecoverySummary summary = recover("", true);
  EXPECT_EQ(summary.partials_written, 0);
  EXPECT_EQ(summary.diags_written, 1);
  EXPECT_EQ(summary.refused_diags, 1);
  EXPECT_EQ(summary.refused_parts, 1);
  EXPECT_EQ(summary.warnings,
            std::vector<std::string>{parts("r1") + "/part-0.cbor carries no digest of what the run wrote, so it may "
                                                   "have been edited; it is left out, and no other result of the run "
                                                   "is left to rebuild its record from"});
  EXPECT_EQ(document(base("r1") + kHostCrashDiagSuffix)["notes"],
            "interrupted run whose results are in part files that were refused (no digest of what the run wrote, or "
            "one that does not match): part-0.cbor; no other result is left to rebuild the run from. The host may "
            "have crashed or restarted, or the program was ended. last_module=burnin (module_start).");
}

TEST_F(CrashRecovery, PartsBecomeASealedPartialRunSentToTheServer) {
  test::HttpTestServer server;
  server.setDefault({200, test::kAcceptedBody, {}});
  partsFolder("r1");
  part("r1", "part-0.cbor", Status::Pass);
  m_runs.write("r1.run.cbor.parts/part-0.cbor.telemetry.cbor", "stream");
  const std::string journal = parts("r1") + "/part-0.progress.cbor";
  journalStep(journal, "vram");
  ASSERT_TRUE(journalSweepPass(journal, "vram", 0, "walk", 1, 3, true, 2).ok());

  const RecoverySummary summary = recover(server.url());
  EXPECT_EQ(summary.partials_written, 1);
  EXPECT_EQ(summary.sent, 1);
  EXPECT_EQ(summary.outcomeClass(server.url()), 1);
  EXPECT_STREQ(summary.outcomeKey(server.url()), "recover.sent");
  ASSERT_EQ(summary.partial_runs.size(), 1u);
  EXPECT_EQ(summary.partial_runs[0].path, base("r1") + kRunFileSuffix);
  EXPECT_FALSE(summary.partial_runs[0].local_only);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/v1/runs");
  EXPECT_EQ(server.requests()[0].body, m_runs.read("r1.run.cbor"));

  const std::string text = loadRunJson(base("r1") + kRunFileSuffix);
  EXPECT_EQ(verifyIntegrity(text), integrityHashOf(text));
  const json run = parseJsonBounded(text);
  EXPECT_EQ(run["modules"][0]["module"], "bandwidth");
  const json& worker = run["run"]["partial"]["workers"][0];
  EXPECT_EQ(worker["disposition"], "interrupted");
  EXPECT_EQ(worker["detail"],
            "vram (module_start); the memory sweep before it stopped: GPU 0 reached pass 2 at least, 3 miscompare(s) "
            "(walk pass 2: 3)");
  EXPECT_EQ(m_runs.read("r1.gpu0.telemetry.cbor"), "stream");
  EXPECT_FALSE(fs::exists(parts("r1")));
  EXPECT_TRUE(fs::exists(parts("r1") + ".recovered/part-0.cbor"));  // the evidence stays under its new name
  EXPECT_EQ(recover(server.url()).partials_written, 0);
}

TEST_F(CrashRecovery, OneRefusedAndOneSentGiveRefused) {
  test::HttpTestServer server;
  server.queue({409, "{\"detail\":\"duplicate\"}", {}});
  server.queue({200, test::kAcceptedBody, {}});
  for (const std::string stem : {"r1", "r2"}) {
    partsFolder(stem);
    part(stem, "part-0.cbor", Status::Fail);
  }
  const RecoverySummary summary = recover(server.url());
  EXPECT_EQ(summary.partials_written, 2);
  EXPECT_EQ(summary.refused, 1);
  EXPECT_EQ(summary.sent, 1);
  EXPECT_EQ(summary.outcomeClass(server.url()), 3);
  EXPECT_STREQ(summary.outcomeKey(server.url()), "recover.refused");
  // Without a stop narration the stop record says what is known.
  EXPECT_EQ(document(base("r1") + kRunFileSuffix)["run"]["partial"]["workers"][0]["detail"],
            "process died before run.json (host crash / TDR reboot)");
}

TEST_F(CrashRecovery, WithoutADataDirectoryNothingEntersTheOutbox) {
  ::setenv("XK_DATA_DIR", (m_runs.file("file") + "/store").c_str(), 1);
  m_runs.write("file", "not a folder");
  label("r1");
  partsFolder("r2");
  part("r2", "part-0.cbor", Status::Pass);
  const RecoverySummary summary = recover();
  EXPECT_EQ(summary.diags_written, 1);
  EXPECT_EQ(summary.partials_written, 1);
  EXPECT_EQ(summary.queue_failed, 2);
  EXPECT_EQ(summary.outcomeClass(""), 2);
}

TEST(RecoverySummaryOutcome, Classes) {
  struct Case {
    int32_t sent, queued, refused, queue_failed;
    const char* server;
    int32_t expected;
  };
  const Case cases[] = {
      {1, 0, 0, 1, "http://s", 2}, {0, 1, 0, 0, "", 0},         {1, 0, 0, 0, "", 0},
      {1, 1, 0, 0, "http://s", 2}, {0, 0, 0, 0, "http://s", 2}, {1, 0, 1, 0, "http://s", 3},
      {2, 0, 0, 0, "http://s", 1},
  };
  for (const Case& c : cases) {
    RecoverySummary s;
    s.sent = c.sent;
    s.queued = c.queued;
    s.refused = c.refused;
    s.queue_failed = c.queue_failed;
    EXPECT_EQ(s.outcomeClass(c.server), c.expected) << c.sent << c.queued << c.refused << c.queue_failed << c.server;
  }
  RecoverySummary a;
  a.diags_written = 1;
  a.partial_runs = {{"x", true}};
  RecoverySummary b = a;
  b.warnings = {"w"};
  a.add(b);
  EXPECT_EQ(a.diags_written, 2);
  EXPECT_EQ(a.partial_runs.size(), 2u);
  EXPECT_EQ(a.warnings, std::vector<std::string>{"w"});
}

}  // namespace
}  // namespace xk::crash_recovery_test
