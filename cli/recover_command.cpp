#include "cli/recover_command.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "core/build_facts.h"
#include "core/local_store.h"
#include "core/texts.h"
#include "hal/runtime/cuda_device.h"
#include "net/crash_recovery.h"
#include "net/run_upload.h"
#include "records/integrity/record_log.h"
#include "records/run_paths.h"
#include "report/partial_run_summary.h"
#include "report/pdf_report.h"

namespace xk {

namespace fs = std::filesystem;

namespace {

BuildInfo consoleBuildInfo(const Result<std::string>& store) {
  BuildInfo build = programBuildInfo();
  if (store) build.contributor_id = contributorId(*store);
  return build;
}

void printCount(const char* key, int32_t count) {
  std::printf(tr(key), static_cast<int>(count));
  std::printf("\n");
}

// The diagnostics of labelled runs (the card labelled faulty most likely took the host down), of
// runs whose every result was in a refused part, and of runs without a label (stopped before any
// result was kept) are told apart.
enum class DiagOrigin { labelled, refused, unlabelled };

void printDiagnostics(int32_t count, DiagOrigin origin, int32_t outcome) {
  if (count <= 0) return;
  if (origin == DiagOrigin::refused) {
    printCount("cli.recover.refused_diags", count);
    return;
  }
  const bool labelled = origin == DiagOrigin::labelled;
  if (outcome == 2 || outcome == 3) {
    const char* unsent = labelled ? "cli.recover.diags_unsent" : "cli.recover.crash_diags_unsent";
    const char* refused = labelled ? "cli.recover.diags_refused" : "cli.recover.crash_diags_refused";
    printCount(outcome == 2 ? unsent : refused, count);
    return;
  }
  std::printf("Recovered %d host-crash diagnostic%s from a prior run (%s).%s\n", static_cast<int>(count),
              count == 1 ? "" : "s",
              labelled ? "a run of a card labelled faulty stopped before writing its report"
                       : "a run stopped before any of its results was kept",
              outcome == 1 ? " Sent to the server." : " Queued offline (send later with: quenvale upload).");
}

void printSummary(const RecoverySummary& summary, int32_t outcome) {
  // A diagnostic written for refused parts is named as such, whatever became of its sending.
  const int32_t refused = summary.refused_diags;
  int32_t unlabelled_local = summary.unlabelled_diags_kept_local;
  int32_t unlabelled = summary.unlabelled_diags - unlabelled_local;
  const int32_t labelled_local = summary.diags_kept_local - unlabelled_local;
  const int32_t labelled = summary.diags_written - summary.diags_kept_local - unlabelled;
  const int32_t from_local = std::min(refused, unlabelled_local);
  unlabelled_local -= from_local;
  unlabelled -= std::min(refused - from_local, unlabelled);
  printDiagnostics(labelled, DiagOrigin::labelled, outcome);
  printDiagnostics(refused, DiagOrigin::refused, outcome);
  printDiagnostics(unlabelled, DiagOrigin::unlabelled, outcome);
  if (labelled_local > 0) printCount("cli.recover.diags_kept", labelled_local);
  if (unlabelled_local > 0) printCount("cli.recover.crash_diags_kept", unlabelled_local);
  if (summary.runs_in_use > 0) printCount("cli.recover.in_use", summary.runs_in_use);
  for (const std::string& warning : summary.warnings) std::fprintf(stderr, "warning: %s\n", warning.c_str());
  for (const std::string& failure : summary.failures) std::fprintf(stderr, "error: %s\n", failure.c_str());
  // An in-progress record was sealed as its check began: it holds the cards and no measurement.
  const int32_t unfinished = summary.unfinished_runs;
  const int32_t indexed = std::max(0, summary.sealed_runs_indexed - unfinished);
  const int32_t removed = std::max(0, summary.sealed_parts_removed - unfinished);
  if (indexed > 0)
    std::printf("Added %d run(s) killed after their report was sealed to the runs index of their folder.\n",
                static_cast<int>(indexed));
  if (removed > 0)
    std::printf("Removed the parts folder of %d run(s) killed after their report was sealed (the report holds "
                "what they measured).\n",
                static_cast<int>(removed));
  if (unfinished > 0)
    std::printf("Kept %d run(s) killed while their check ran as the record written when the check began: it "
                "names the cards and holds no result.\n",
                static_cast<int>(unfinished));
  if (summary.leftovers_removed > 0)
    std::printf("Removed %d leftover(s) of killed runs (temporary files, empty run folders).\n",
                static_cast<int>(summary.leftovers_removed));
  if (summary.partials_written <= 0) return;
  const int32_t partials = summary.partials_written - summary.partials_kept_local;
  if (partials > 0) {
    if (outcome == 2 || outcome == 3) {
      printCount(outcome == 2 ? "cli.recover.partials_unsent" : "cli.recover.partials_refused", partials);
    } else {
      std::printf("Recovered %d interrupted run%s -- %s\n", static_cast<int>(partials),
                  partials == 1 ? "" : "s",
                  outcome == 1 ? "uploaded to the server for analysis." : "queued offline (send later with: quenvale upload).");
    }
  }
  if (summary.partials_kept_local > 0) printCount("cli.recover.partials_kept", summary.partials_kept_local);
  for (const PartialRunEntry& entry : summary.partial_runs) {
    for (const std::string& line : partialRunSummary(entry.path)) std::printf("%s\n", line.c_str());
  }
}

// The sealed records of the folder's runs index that are there and have no PDF report beside them.
std::vector<std::string> recordsWithoutReport(const std::string& folder) {
  std::vector<std::string> records;
  for (const nlohmann::json& entry : readRecordLog((fs::path(folder) / kRunsIndexName).string())) {
    const auto file = entry.is_object() ? entry.find("file") : entry.end();
    if (!entry.is_object() || file == entry.end() || !file->is_string()) continue;
    const std::string name = file->get<std::string>();
    if (name.empty() || name.find('/') != std::string::npos || !endsWith(name, kRunFileSuffix)) continue;
    const std::string record = (fs::path(folder) / name).string();
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(record, ec)) || pdfPathFor(record) == record) continue;
    if (fs::exists(pdfPathFor(record), ec) || std::find(records.begin(), records.end(), record) != records.end())
      continue;
    records.push_back(record);
  }
  return records;
}

bool isValue(int index, int argc, char** argv) {
  return index < argc && std::string(argv[index]).rfind("--", 0) != 0;
}

}  // namespace

BuildInfo programBuildInfo() {
  BuildInfo build;
  build.version = buildVersion();
  build.commit = buildCommit();
  build.built = buildTime();
  build.dirty = buildCommitSuffix()[0] != '\0';
  build.cuda_runtime = cudaRuntimeVersionText();
  return build;
}

RecoverySummary sweepOrphans(const std::string& folder, const std::string& server, bool local_only) {
  const Result<std::string> store = dataDir();
  const std::string token = store ? readToken(*store) : std::string();
  RecoverySummary summary = recoverOrphans(folder, server, consoleBuildInfo(store), token, local_only);
  for (const PartialRunEntry& entry : summary.partial_runs)
    writePdfReport(entry.path, entry.local_only ? std::string() : server);
  // A run whose disk filled after its record was sealed has no report: it is written now.
  for (const std::string& record : recordsWithoutReport(folder)) {
    const std::string base = record.substr(0, record.size() - std::string(kRunFileSuffix).size());
    writePdfReport(record, local_only || isLocalOnlyRun(base) ? std::string() : server);
    std::error_code ec;
    if (fs::exists(pdfPathFor(record), ec)) ++summary.reports_written;
  }
  printSummary(summary, summary.outcomeClass(server));
  return summary;
}

RecoverySummary recoverStandardLocations(const SweepFunction& sweep, const std::string& server,
                                         const std::string& extra_folder) {
  std::vector<std::string> candidates;
  std::error_code ec;
  candidates.push_back(fs::temp_directory_path(ec).string());
  if (Result<std::string> store = dataDir()) candidates.push_back(runsDir(*store));
  const fs::path here = fs::current_path(ec);
  candidates.push_back(ec ? std::string(".") : here.string());
  if (!extra_folder.empty()) candidates.push_back(extra_folder);

  RecoverySummary total;
  std::vector<fs::path> seen;
  for (const std::string& candidate : candidates) {
    if (candidate.empty()) continue;
    fs::path canonical = fs::weakly_canonical(candidate, ec);
    if (ec) canonical = candidate;
    if (std::find(seen.begin(), seen.end(), canonical) != seen.end()) continue;
    seen.push_back(canonical);
    total.add(sweep(candidate, server));
  }
  return total;
}

int runRecover(CliOptions& options, int argc, char** argv) {
  std::string dir;
  std::string server_override;
  bool dir_given = false;
  bool server_given = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--dir" || arg == "--server") && isValue(i + 1, argc, argv)) {
      (arg == "--dir" ? dir : server_override) = argv[++i];
      (arg == "--dir" ? dir_given : server_given) = true;
      continue;
    }
    std::fprintf(stderr, "unknown recover option: %s\n", arg.c_str());
    return 3;
  }
  if (dir_given) {
    std::error_code unreadable;
    fs::directory_iterator probe(dir, unreadable);
    if (unreadable) {
      std::fprintf(stderr, "error: cannot read the folder %s: %s\n", dir.c_str(), unreadable.message().c_str());
      return 3;
    }
  }
  const std::string server = options.no_upload ? std::string()
                                               : serverBaseUrl(server_given ? server_override : options.upload);
  const bool local_only = options.no_upload;
  const RecoverySummary summary =
      dir_given ? sweepOrphans(dir, server, local_only)
                : recoverStandardLocations(
                      [local_only](const std::string& folder, const std::string& url) {
                        return sweepOrphans(folder, url, local_only);
                      },
                      server, "");
  if (summary.diags_written + summary.partials_written + summary.sealed_runs_indexed + summary.sealed_parts_removed +
              summary.runs_in_use + summary.reports_written ==
          0 &&
      summary.failures.empty()) {
    if (dir_given) {
      const int32_t foreign = countForeignOrphans(dir);
      if (foreign > 0) {
        std::printf(tr("cli.recover.foreign"), static_cast<int>(foreign), dir.c_str());
        std::printf("\n");
      } else {
        std::printf("No crash orphans found -- nothing to recover.\n");
      }
    } else {
      const Result<std::string> store = dataDir();
      std::printf(tr("cli.recover.none_standard"), store ? runsDir(*store).c_str() : "-");
      std::printf("\n");
    }
  }
  // A product that is not on its way (could not be written or queued, or refused) is a failure of
  // the command.
  // So is a part file that was refused: what the run kept could not be vouched for.
  return summary.queue_failed > 0 || summary.refused > 0 || summary.refused_parts > 0 || !summary.failures.empty()
             ? 3
             : 0;
}

int runUpload(CliOptions& options, int argc, char** argv) {
  std::string server;
  std::vector<std::string> files;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--server" && i + 1 < argc) {
      server = argv[++i];
    } else {
      files.push_back(arg);
    }
  }
  return uploadFiles(options, server, files, httpPost);
}

}  // namespace xk
