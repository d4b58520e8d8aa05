/*
 * Recovers interrupted desktop runs folder by folder and condenses the outcome into one notice.
 * recoverGuiRuns takes the identity and token from the local store, adds up what recoverOrphans
 * returns for each folder, then writes the PDF reports and composes the text. The reports come
 * first because the notice names only a PDF that exists on disk.
 */
#include "gui/engine/gui_recovery.h"

#include "core/local_store.h"
#include "core/texts.h"
#include "gui/engine/gui_worker.h"
#include "net/crash_recovery.h"
#include "report/partial_run_summary.h"
#include "report/pdf_report.h"

#include <filesystem>

namespace xk::gui {

RecoveryNotice recoverGuiRuns(const UploadPolicy& policy, const std::string& version) {
  BuildInfo identity;
  identity.version = version;
  std::string token;
  Result<std::string> store = dataDir();
  // Without a store the recovery still runs, with an empty token.
  if (store) {
    identity.contributor_id = contributorId(*store);
    token = readToken(*store);
  }
  RecoverySummary summary;
  for (const std::string& folder : guiRunFolders()) {
    summary.add(recoverOrphans(folder, policy.server_url, identity, token, policy.local_only));
  }
  for (const PartialRunEntry& run : summary.partial_runs)
    writePdfReport(run.path, run.local_only ? std::string() : policy.server_url);
  RecoveryNotice notice;
  notice.recovered = static_cast<int32_t>(summary.partial_runs.size());
  if (notice.recovered == 0) return notice;
  for (const PartialRunEntry& run : summary.partial_runs) {
    for (const std::string& line : partialRunSummary(run.path)) notice.text += line + "\n";
    std::error_code ec;
    if (notice.report.empty() && std::filesystem::exists(pdfPathFor(run.path), ec)) notice.report = pdfPathFor(run.path);
  }
  // The kept-local wording needs every recovered run to have stayed here: with 2 recovered and 1
  // kept, outcomeKey chooses the text.
  notice.text += summary.partials_kept_local == notice.recovered ? tr("recover.kept_local")
                                                                 : tr(summary.outcomeKey(policy.server_url));
  for (const std::string& line : summary.warnings) notice.text += "\n" + line;
  for (const std::string& line : summary.failures) notice.text += "\n" + line;
  return notice;
}

}  // namespace xk::gui
