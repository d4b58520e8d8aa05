#include "report/run_output.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include "core/atomic_replace.h"
#include "core/build_facts.h"
#include "core/texts.h"
#include "report/pdf_report.h"

namespace xk {

int64_t nowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void stampToolVersion(RunInfo& info) {
  info.tool_version = buildVersion();
  info.tool_commit = buildCommit();
  info.tool_built = buildTime();
  info.tool_dirty = buildCommitSuffix()[0] != '\0';
}

std::string buildCommandRunDocument(const CliOptions& options, const std::string& command, Status verdict,
                                    const Inventory& inventory, const std::vector<ModuleResult>& results,
                                    const WorkScaling& scaling) {
  RunInfo info;
  info.command = command;
  info.work_scaling = scaling;
  info.verdict = verdict;
  stampToolVersion(info);
  info.generated_at_unix_ms = nowUnixMs();
  info.redacted = options.redact;
  info.production = options.production;
  return buildRunDocument(info, inventory, results);
}

void writeRunJson(const CliOptions& options, const std::string& json_text) {
  if (options.json.empty()) return;
  std::string bytes;
  try {
    bytes = jsonToCbor(json_text);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "warning: could not write run.json: %s\n", e.what());
    return;
  }
  Result<Unit> written = atomicReplace(options.json, bytes);
  if (!written.ok()) {
    std::fprintf(stderr, "warning: could not write run.json: %s\n", written.error().context.c_str());
    return;
  }
  std::printf(tr("cli.wrote"), options.json.c_str());
  std::printf("\n");
  writePdfReport(options.json, options.no_upload);
}

}  // namespace xk
