// Crash recovery: the pieces a run leaves when it dies before writing its run file, found in one
// folder on a later start and turned into evidence.
//
//   <base>.label.cbor without <base>.run.cbor    a labelled run: a host-crash diagnostic document
//                                                <base>.host-crash.diag.cbor, the label renamed
//                                                <base>.label.cbor.recovered
//   <base>.run.cbor.parts/ with part documents   a partial run file <base>.run.cbor merged from them,
//                                                the folder renamed <base>.run.cbor.parts.recovered
//                                                (a folder an earlier recovery marked "recovered"
//                                                instead is recovered again when part documents
//                                                newer than the mark arrive)
//   <base>.run.cbor.parts/ without any           a host-crash diagnostic naming the step it died in,
//                                                the folder renamed <base>.run.cbor.parts.recovered
//   <base>.run.cbor.parts/ beside a sealed        a run killed after its run file: the file joins the
//   <base>.run.cbor                              runs index, and the parts folder goes unless the
//                                                record says a worker failed (then it is the
//                                                evidence the run kept)
//
// A rebuilt run whose journal ends with a failed write names that write as its stop
// ("write_failed"), not a crash. Each part is checked against the digest written with it
// (part_digest.h): one that fails, or carries no digest, is left out, named with the reason in the
// warnings and in the record's run.partial.refused_parts.
//
// A run any of whose processes is alive (its owner.lock or a worker's lock in the parts folder is
// held) is never touched; entries of another
// account (or links) are only counted. Each product is queued in the outbox and sent unless the run
// or the caller keeps it local. Nothing here prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/diag_document.h"
#include "net/http_post.h"

namespace xk {

inline constexpr const char* kRecoveredSuffix = ".recovered";
inline constexpr const char* kHostCrashDiagSuffix = ".host-crash.diag.cbor";

struct PartialRunEntry {
  std::string path;         // the run file written
  bool local_only = false;  // kept on this machine
};

// What one recovery did. Several folders' summaries add up with add().
struct RecoverySummary {
  int32_t diags_written = 0;        // host-crash diagnostic documents produced
  int32_t partials_written = 0;     // partial run files written
  int32_t sent = 0;                 // left the outbox in the flush after their queueing, not refused
  int32_t queued = 0;               // still waiting in the outbox
  int32_t refused = 0;              // moved to the outbox's "rejected" folder
  int32_t queue_failed = 0;         // could not enter the outbox
  int32_t diags_kept_local = 0;     // diagnostic documents of local-only runs, never queued
  int32_t partials_kept_local = 0;  // partial run files of local-only runs, never queued
  // Of diags_written and diags_kept_local: the runs without a label (stopped before any part held a
  // result).
  int32_t unlabelled_diags = 0;
  int32_t unlabelled_diags_kept_local = 0;
  int32_t leftovers_removed = 0;    // leftovers of killed runs removed (removeLeftovers)
  int32_t sealed_runs_indexed = 0;  // sealed run files of killed runs added to their runs index
  int32_t sealed_parts_removed = 0;  // parts folders of killed runs whose run file was sealed, removed
  // Of those runs: the ones whose run file is the in-progress record written as their check began
  // (the cards and no result), counted once each.
  int32_t unfinished_runs = 0;
  // Of diags_written: the runs told by their diagnostic because every part holding a result was
  // refused (refused_parts counts those parts over all runs).
  int32_t refused_diags = 0;
  int32_t refused_parts = 0;
  int32_t runs_in_use = 0;  // runs left alone: a process of theirs is still alive (countRunsInUse)
  int32_t reports_written = 0;  // PDF reports written for sealed records that had none (the caller's count)
  std::vector<PartialRunEntry> partial_runs;
  std::vector<std::string> warnings;
  std::vector<std::string> failures;  // orphans whose product could not be written, with the reason

  // 2 (not sent) when something failed to enter the outbox; 0 (no server) for an empty server;
  // 2 when something is still waiting or nothing was sent or refused; 3 (refused) when something was
  // refused; 1 (sent) otherwise.
  int32_t outcomeClass(const std::string& server) const;
  // "recover.sent" (1), "recover.refused" (3), "recover.queued" (0 and 2).
  const char* outcomeKey(const std::string& server) const;
  void add(const RecoverySummary& other);
};

// The whole recovery of one folder: labelled runs first, then crash orphans, then runs killed after
// their run file was sealed, then the leftovers of killed runs are removed. A rebuilt run file is added to the folder's runs index. An empty server
// queues without sending; local_only keeps everything local whatever the runs' markers say.
RecoverySummary recoverOrphans(const std::string& folder, const std::string& server, const BuildInfo& identity,
                               const std::string& token, bool local_only, const HttpPoster& poster = httpPost);
// The labelled runs of a folder; answers how many labels took their ".recovered" name.
int32_t recoverLabeledRuns(const std::string& folder, const std::string& server, const BuildInfo& identity,
                           const std::string& token, bool local_only, RecoverySummary& summary,
                           const HttpPoster& poster = httpPost);
// The crash orphans (parts folders) of a folder.
void recoverCrashOrphans(const std::string& folder, const std::string& server, RecoverySummary& summary,
                         const BuildInfo& identity, bool local_only, const HttpPoster& poster = httpPost);
// Queues one file, flushes the outbox (everything waiting in it) when a server is given, and counts
// the file's fate.
void queueForServer(const std::string& outbox_dir, const std::string& file, const std::string& server,
                    const std::string& contributor, const std::string& token, const HttpPoster& poster,
                    RecoverySummary& summary);

// Run bases of the folder's crash orphans, in listing order.
std::vector<std::string> listCrashOrphans(const std::string& folder);
// Runs left by another account (or behind links) that this one leaves alone.
int32_t countForeignOrphans(const std::string& folder);
bool runOwnedByLiveProcess(const std::string& base);
// The "local-only" marker is in the run's parts folder or in its ".recovered" name.
bool isLocalOnlyRun(const std::string& base);
// The data directory's "outbox" folder; empty when the data directory is unavailable.
std::string outboxDirectory();

}  // namespace xk
