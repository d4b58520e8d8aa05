// The host's GPU driver history as the kernel's log tells it, where no Windows event log exists:
// the journal's kernel messages over every boot it keeps ("journalctl"), or the kernel's ring
// buffer (this boot only) where no journal is kept. Read for the vendor drivers' errors: NVIDIA's
// NVRM Xid lines and amdgpu's GPU resets and faults.
#pragma once

#include <string>
#include <vector>

#include "net/diag_document.h"

namespace xk {

// Lines read from one kernel log source.
struct KernelLogLines {
  std::string source;  // "journal" or "kernel ring buffer"; empty when neither could be read
  std::vector<std::string> lines;
};

// The newest kMaxJournalLines kernel messages of the journal (every boot it keeps), else the
// kernel's ring buffer; no source when neither answers.
KernelLogLines readHostKernelLog();
inline constexpr int kMaxJournalLines = 20000;

// Counts the vendor drivers' events of the lines into counts (driver resets: amdgpu GPU resets and
// NVRM Xid 79, a card fallen off the bus; GPU driver errors: every NVRM Xid line and every amdgpu
// fault or ring timeout) and keeps the newest max_kept matching lines, oldest first.
void countDriverEvents(const std::vector<std::string>& lines, HostEventCounts& counts, std::vector<std::string>& kept,
                       size_t max_kept);

// Fills the host-health fields of the facts from the kernel log over the whole of it (no card
// epoch is known here): collected with the counts when a source was read, else unavailable with
// every count 0. Answers the matching lines, headed by their source, for os_log.
std::string collectKernelLogHealth(DiagFacts& facts, const KernelLogLines& log);

}  // namespace xk
