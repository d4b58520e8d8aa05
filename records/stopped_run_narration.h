// One line of plain text telling how far a stopped run got, read from the tail of its progress
// journal: the step that was running and, for the memory sweep ("sweep_pass" records) and the di/dt
// sweep ("didt_rung" records), what each card reached. Shown to users and sent to the results server.
//
// Every function answers the empty text when there is nothing to tell; none writes anything, and
// none throws for ordinary input. Records that are not JSON objects are ignored.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace xk {

using JournalRecords = std::vector<nlohmann::json>;

// "the memory sweep before it stopped: GPU 0 reached pass 3 at least, no miscompare on disk; GPU 1 ..."
// from the "sweep_pass" records of exactly this step. Pass numbers are one-based; a card's failing
// passes are all summed, the first four listed.
std::string narrateMemorySweep(const JournalRecords& records, const std::string& module);
// "the di/dt sweep before it stopped: GPU 0 had started rung 5 of 12 (2.5 kHz, duty 50%)" from the
// last "didt_rung" record of each card of this step.
std::string narrateDidtSweep(const JournalRecords& records, const std::string& module);
// Both of the above, memory first, joined by "; ".
std::string narrateStoppedRun(const JournalRecords& records, const std::string& module);

// "<step> (<event>)" of the journal's last step event, then "; " and what the sweeps after it
// reached. Empty when the journal is not this user's own (or is a link), is missing, has no step
// event, or its last step event names no step.
std::string narrateLastStep(const std::string& journal_path);
// narrateLastStep of base + ".progress.cbor", else of the most recently written worker journal
// ("*.progress.cbor") directly inside parts_dir.
std::string narrateInterruptedRun(const std::string& base, const std::string& parts_dir);
// The sweep text alone (no step label) for the step a journal ended in; no ownership test.
std::string narrateJournalFile(const std::string& journal_path);

// When a journal's last step event is "write_failed" (the run could not keep a result and stopped):
// "a write of the run failed after '<step>': <error>; no later step started" ("... failed before
// the first step: ..." when the event names no step). Empty otherwise. No ownership test.
std::string narrateWriteFailure(const std::string& journal_path);
// narrateWriteFailure of base + ".progress.cbor", else of the most recently written worker journal
// directly inside parts_dir.
std::string interruptedRunWriteFailure(const std::string& base, const std::string& parts_dir);

// Whether the run's journal (base + ".progress.cbor", else the most recently written worker journal
// directly inside parts_dir) holds an "operator_stop" record: the operator asked the run to stop
// before its process ended. No ownership test beyond the journal's own.
bool interruptedRunWasStopped(const std::string& base, const std::string& parts_dir);

}  // namespace xk
