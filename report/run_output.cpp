#include "report/run_output.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

#include "core/atomic_replace.h"
#include "core/build_facts.h"
#include "core/platform.h"
#include "core/texts.h"
#include "net/upload_server.h"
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

bool writeRunJson(const CliOptions& options, const std::string& json_text, RunJsonFailure failure) {
  if (options.json.empty()) return true;
  const char* line = failure == RunJsonFailure::warning
                         ? "warning: could not write run.json: %s\n"
                         : "error: could not write run.json: %s -- this run has no record\n";
  std::string bytes;
  try {
    bytes = jsonToCbor(json_text);
  } catch (const std::exception& e) {
    std::fprintf(stderr, line, e.what());
    return false;
  }
  Result<Unit> written = atomicReplace(options.json, bytes);
  if (!written.ok()) {
    std::fprintf(stderr, line, written.error().context.c_str());
    return false;
  }
  std::printf(tr("cli.wrote"), options.json.c_str());
  std::printf("\n");
  writePdfReport(options.json, uploadServerUrl(options));
  return true;
}

Result<Unit> probeRunJsonPath(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return makeError(FailureKind::driver_error, "it is a folder");
  // The same write the record gets (a temporary beside it, then a rename), on a name of its own, so
  // that a file already at the path stays as it is.
  const std::string probe = path + ".probe";
  Result<Unit> written = atomicReplace(probe, "x");
  os::removeFile(probe);
  return written;
}

bool refuseUnwritableRunJson(const CliOptions& options) {
  if (options.json.empty()) return false;
  Result<Unit> writable = probeRunJsonPath(options.json);
  if (writable) return false;
  std::fprintf(stderr, tr("cli.json.unwritable"), options.json.c_str(), writable.error().context.c_str());
  std::fprintf(stderr, "\n");
  return true;
}

int unrecordedRunCode(int code) { return code == 2 ? 2 : 3; }

}  // namespace xk
