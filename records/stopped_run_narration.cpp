/*
 * Turns the journal left by a run that did not finish into short sentences about its last step,
 * its sweeps, a failed write or an operator stop. The last step event is located first, and the
 * sweep events after it that carry the same module are then summed up per GPU. Functions given a
 * base path prefer the journal beside it and fall back to the newest one in the parts directory.
 * An empty string means there is nothing to tell.
 */
#include "records/stopped_run_narration.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>

#include "core/owner_lock_file.h"
#include "records/metric_readers.h"
#include "records/progress_journal.h"
#include "records/integrity/record_log.h"
#include "records/run_paths.h"

namespace xk {

namespace {

// Limits how many failing passes are spelled out per GPU; the miscompare total still includes the
// rest.
constexpr int kListedFailingPasses = 4;

std::string stringField(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool isSubEvent(const nlohmann::json& record, const char* event, const std::string& module) {
  return record.is_object() && stringField(record, "event") == event && stringField(record, "module") == module;
}

// Running state for one GPU. Pass numbers count from 0 here and are printed from 1, so the initial
// -1 prints as pass 0 when no record carried a pass.
struct MemoryTally {
  int32_t highest_pass = -1;
  uint64_t miscompare_total = 0;
  int32_t passes_not_measured = 0;
  int32_t failing_passes = 0;
  std::string pass_listing;
};

// value with one decimal (or none), in the C locale whatever the process's locale is.
std::string fixed(double value, int decimals) {
  char text[64];
  auto res = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  // An error here means the number did not fit in the 64 characters.
  return res.ec == std::errc() ? std::string(text, res.ptr) : std::string("?");
}

// A missing, non-numeric or non-positive freq_hz stands for the flat reference. Otherwise 1500
// with duty 50 gives "1.5 kHz, duty 50%" and 800 gives "800 Hz, duty 50%".
std::string rungStep(const nlohmann::json& record) {
  auto freq = record.find("freq_hz");
  if (freq == record.end() || !freq->is_number() || freq->get<double>() <= 0.0) return "the flat reference";
  const double hz = freq->get<double>();
  const std::string duty = ", duty " + std::to_string(jsonIntOr(record, "duty_pct", 0)) + "%";
  std::string step = hz >= 1000.0 ? fixed(hz / 1000.0, 1) + " kHz" + duty : fixed(hz, 0) + " Hz" + duty;
  if (step.size() > 63) step.resize(63);
  return step;
}

// Label and sweep text of the last step event; label empty when there is none.
struct LastStep {
  std::string module;
  std::string event;
  std::string sweeps;
  bool found = false;
};

LastStep lastStepOf(const JournalRecords& records) {
  LastStep step;
  std::optional<std::size_t> at = lastStepEvent(records);
  if (!at) return step;
  step.found = true;
  step.module = stringField(records[*at], "module");
  step.event = stringField(records[*at], "event");
  // Only records behind the last step event are passed on, so sweep events from before that step,
  // even under the same module name, do not mix into its numbers.
  const JournalRecords after(records.begin() + static_cast<std::ptrdiff_t>(*at) + 1, records.end());
  step.sweeps = narrateStoppedRun(after, step.module);
  return step;
}

}  // namespace

std::string narrateMemorySweep(const JournalRecords& records, const std::string& module) {
  // The ordered map makes the text list GPUs by ascending index; records without gpu_index share
  // the entry -1.
  std::map<int32_t, MemoryTally> tallies;
  for (const nlohmann::json& record : records) {
    if (!isSubEvent(record, "sweep_pass", module)) continue;
    MemoryTally& tally = tallies[jsonIntOr(record, "gpu_index", -1)];
    const int32_t pass = jsonIntOr(record, "pass", -1);
    tally.highest_pass = std::max(tally.highest_pass, pass);
    if (record.contains("not_measured")) ++tally.passes_not_measured;
    auto mismatches = record.find("mismatches");
    // A record without an unsigned count still raised the highest pass above, but adds no
    // miscompares.
    if (mismatches == record.end() || !mismatches->is_number_unsigned()) continue;
    const uint64_t count = mismatches->get<uint64_t>();
    if (count == 0) continue;
    tally.miscompare_total += count;
    if (tally.failing_passes < kListedFailingPasses) {
      if (!tally.pass_listing.empty()) tally.pass_listing += ", ";
      // A record with pass 2 and 5 mismatches is listed as "<pattern> pass 3: 5". Widening to 64
      // bits before adding 1 avoids overflow at the largest int32_t.
      tally.pass_listing += stringField(record, "pattern") + " pass " + std::to_string(int64_t{pass} + 1) + ": " +
                            std::to_string(count);
    }
    ++tally.failing_passes;
  }
  std::string text;
  for (const auto& [gpu, tally] : tallies) {
    text += text.empty() ? "the memory sweep before it stopped: GPU " : "; GPU ";
    text += std::to_string(gpu) + " reached pass " + std::to_string(int64_t{tally.highest_pass} + 1) + " at least, ";
    if (tally.miscompare_total > 0) {
      text += std::to_string(tally.miscompare_total) + " miscompare(s) (" + tally.pass_listing + ")";
    } else {
      text += "no miscompare on disk";
    }
    if (tally.passes_not_measured > 0) text += ", " + std::to_string(tally.passes_not_measured) + " pass(es) not measured";
  }
  return text;
}

std::string narrateDidtSweep(const JournalRecords& records, const std::string& module) {
  // Holds pointers into records, which stays unchanged during the call, so no record is copied. A
  // later rung overwrites an earlier one, leaving the last rung started on each GPU.
  std::map<int32_t, const nlohmann::json*> last;
  for (const nlohmann::json& record : records) {
    if (isSubEvent(record, "didt_rung", module)) last[jsonIntOr(record, "gpu_index", -1)] = &record;
  }
  std::string text;
  for (const auto& [gpu, record] : last) {
    text += text.empty() ? "the di/dt sweep before it stopped: GPU " : "; GPU ";
    text += std::to_string(gpu) + " had started rung " + std::to_string(int64_t{jsonIntOr(*record, "rung", -1)} + 1) +
            " of " + std::to_string(jsonIntOr(*record, "planned", 0)) + " (" + rungStep(*record) + ")";
  }
  return text;
}

std::string narrateStoppedRun(const JournalRecords& records, const std::string& module) {
  const std::string memory = narrateMemorySweep(records, module);
  const std::string didt = narrateDidtSweep(records, module);
  if (!memory.empty() && !didt.empty()) return memory + "; " + didt;
  return memory.empty() ? didt : memory;
}

std::string narrateLastStep(const std::string& journal_path) {
  // A journal that does not belong to the current user is not read, and the result is the same as
  // for one without a step.
  if (!os::ownedByCurrentUser(journal_path)) return {};
  const LastStep step = lastStepOf(readRecordLog(journal_path));
  if (step.module.empty()) return {};
  std::string label = step.event.empty() ? step.module : step.module + " (" + step.event + ")";
  return step.sweeps.empty() ? label : label + "; " + step.sweeps;
}

std::string narrateInterruptedRun(const std::string& base, const std::string& parts_dir) {
  std::string text = narrateLastStep(base + kJournalSuffix);
  // Falls back whenever the first journal yields no text, also when it exists but names no step.
  // interruptedRunWriteFailure chooses differently: there, owning the first journal settles it,
  // even if the answer is empty.
  if (!text.empty()) return text;
  const NewestJournal newest = findNewestJournal(parts_dir);
  return newest.path.empty() ? std::string() : narrateLastStep(newest.path);
}

std::string narrateJournalFile(const std::string& journal_path) {
  return lastStepOf(readRecordLog(journal_path)).sweeps;
}

std::string narrateWriteFailure(const std::string& journal_path) {
  const JournalRecords records = readRecordLog(journal_path);
  const std::optional<std::size_t> at = lastStepEvent(records);
  // Only the last step event counts, so a write_failed followed by another step event is not
  // reported as the reason the run ended.
  if (!at || stringField(records[*at], "event") != "write_failed") return {};
  const std::string module = stringField(records[*at], "module");
  // An empty module or "(start)" means no step had been completed that could be named.
  const std::string where = module.empty() || module == "(start)" ? "before the first step" : "after '" + module + "'";
  return "a write of the run failed " + where + ": " + stringField(records[*at], "status") +
         "; no later step started";
}

std::string interruptedRunWriteFailure(const std::string& base, const std::string& parts_dir) {
  if (os::ownedByCurrentUser(base + kJournalSuffix)) return narrateWriteFailure(base + kJournalSuffix);
  const NewestJournal newest = findNewestJournal(parts_dir);
  return newest.path.empty() ? std::string() : narrateWriteFailure(newest.path);
}

bool interruptedRunWasStopped(const std::string& base, const std::string& parts_dir) {
  std::string journal = base + kJournalSuffix;
  if (!os::ownedByCurrentUser(journal)) journal = findNewestJournal(parts_dir).path;
  // The fallback path has not been checked for ownership yet, and it may be empty when no journal
  // was found.
  if (journal.empty() || !os::ownedByCurrentUser(journal)) return false;
  for (const nlohmann::json& record : readRecordLog(journal)) {
    // The stop event may stand anywhere in the journal; it need not be the last record.
    if (record.is_object() && stringField(record, "event") == kOperatorStopEvent) return true;
  }
  return false;
}

}  // namespace xk
