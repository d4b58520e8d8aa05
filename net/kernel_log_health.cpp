#include "net/kernel_log_health.h"

#include <algorithm>
#include <cstdlib>
#include <deque>

#include "core/child_process.h"
#include "hal/inventory/kernel_log.h"

namespace xk {

namespace {

// The ring buffer holds this boot only; this bounds a path that is not the kernel's.
constexpr int kMaxRingLines = 20000;

// The Xid code of an NVRM Xid line ("NVRM: Xid (PCI:0000:01:00): 79, pid=..."); -1 when the line is
// not one.
int xidCode(const std::string& line) {
  const size_t at = line.find("NVRM: Xid");
  if (at == std::string::npos) return -1;
  const size_t colon = line.find("): ", at);
  if (colon == std::string::npos) return 0;
  return std::atoi(line.c_str() + colon + 3);
}

bool amdgpuLine(const std::string& line) { return line.find("amdgpu") != std::string::npos; }

bool amdgpuReset(const std::string& line) {
  return amdgpuLine(line) && line.find("GPU reset begin") != std::string::npos;
}

bool amdgpuFault(const std::string& line) {
  if (!amdgpuLine(line)) return false;
  if (line.find("page fault") != std::string::npos || line.find("GPU fault") != std::string::npos) return true;
  const size_t ring = line.find("ring ");
  return ring != std::string::npos && line.find("timeout", ring) != std::string::npos;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

KernelLogLines readHostKernelLog() {
  KernelLogLines log;
  // Newest first, so that a capture cut at its size limit keeps the newest lines.
  const auto journal = [](const std::string& lines, bool filtered, int32_t* code) {
    std::vector<std::string> argv = {"journalctl", "_TRANSPORT=kernel", "--no-pager", "--quiet",
                                     "--output=short-iso", "--reverse", "--lines=" + lines};
    if (filtered) argv.emplace_back("--grep=NVRM: Xid|amdgpu");
    return runCaptured(argv, code, CapturedErrors::discarded);
  };
  int32_t code = -1;
  // A host that keeps no journal has not one kernel line in it.
  if (!journal("1", false, &code).empty() && code == 0) {
    // The drivers' lines alone where this journalctl can filter them, else the newest kernel lines.
    std::string text = journal(std::to_string(kMaxJournalLines), true, &code);
    if (code != 0) text = journal(std::to_string(kMaxJournalLines), false, &code);
    if (code == 0) {
      log.source = "journal";
      log.lines = splitLines(text);
      std::reverse(log.lines.begin(), log.lines.end());
      return log;
    }
  }
  KernelLog ring = readKernelLog(kMaxRingLines);
  if (ring.state == ReadingState::collected) {
    log.source = "kernel ring buffer";
    log.lines = std::move(ring.lines);
  }
  return log;
}

void countDriverEvents(const std::vector<std::string>& lines, HostEventCounts& counts, std::vector<std::string>& kept,
                       size_t max_kept) {
  std::deque<std::string> newest;
  for (const std::string& line : lines) {
    const int xid = xidCode(line);
    const bool reset = amdgpuReset(line) || xid == 79;
    const bool error = xid >= 0 || amdgpuFault(line);
    if (!reset && !error) continue;
    if (reset) ++counts.host_driver_reset_count;
    if (error) ++counts.host_gpu_driver_error_count;
    newest.push_back(line);
    if (newest.size() > max_kept) newest.pop_front();
  }
  kept.assign(newest.begin(), newest.end());
}

std::string collectKernelLogHealth(DiagFacts& facts, const KernelLogLines& log) {
  constexpr size_t kKeptLines = 30;
  facts.counts_total = HostEventCounts{};
  facts.counts_since_card = HostEventCounts{};
  facts.since_card = false;
  facts.has_crash_epoch = false;
  facts.has_log_oldest = false;
  facts.health_source = log.source;
  if (log.source.empty()) {
    facts.health_read = ReadingState::unavailable;
    return "";
  }
  std::vector<std::string> kept;
  countDriverEvents(log.lines, facts.counts_total, kept, kKeptLines);
  facts.health_read = ReadingState::collected;
  if (kept.empty()) return "";
  std::string text = "--- " + log.source + " (GPU driver lines) ---\n";
  for (const std::string& line : kept) text += line + "\n";
  return text;
}

}  // namespace xk
