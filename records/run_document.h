// The run document: the durable record of one run, built whole from its inputs, sealed, and stored
// as the CBOR form of its JSON text.
//
//   {"assessment", "gpus": [...], "host", "integrity", "modules": [...], "run",
//    "schema_version": "1.66", "tool"}
//
// Every object's keys come out in byte order. See host_block.h, gpu_record.h and modules_block.h
// for the blocks, cbor_document.h for the stored form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/collect_options.h"
#include "core/work_scale.h"
#include "core/result.h"
#include "hal/inventory/inventory.h"
#include "records/cbor_document.h"

namespace xk {

// The input of the document's tool and run blocks.
struct RunInfo {
  std::string command;
  Status verdict = Status::Inconclusive;  // the run's roll-up
  std::string tool_version;
  std::string tool_commit;
  std::string tool_built;  // UTC, to the minute, ISO 8601 ending in "Z"
  bool tool_dirty = false;
  int64_t generated_at_unix_ms = 0;
  std::string run_id;
  std::string run_label;
  std::string profile;
  int32_t soak_profile_s = -1;  // -1 = unset
  int32_t soak_override_s = 0;
  WorkScaling work_scaling;  // written as "work_scale" when the run's repeated work was scaled
  bool redacted = false;
  bool production = false;
  CollectOptions labels;
  bool in_progress = false;
  bool driver_reset_detected = false;
  // The host's boot identifier when the run began (hostBootId), so that a later recovery can tell
  // whether the computer restarted; written unless redacted.
  std::string boot_id;
};

inline constexpr const char* kRunDocumentSchema = "1.66";

// How one worker of a run ended, or why a run stopped.
// How a worker ended. Stored as its name ("disposition" in a run document's partial block).
enum class WorkerEnd {
  ok,
  operator_stop,  // the operator asked the run to stop
  device_lost,    // the card fell off the bus
  crashed,        // the worker died, or ended with its part still in progress
  timeout,        // the watchdog ended it
  spawn_failed,   // it could not be started
  write_failed,   // it could not keep a result and stopped itself
  missing,        // it ended cleanly but wrote no part
  interrupted,    // the whole process died (a recovered run)
};
// "ok", "operator_stop", "device_lost", "crashed", "timeout", "spawn_failed", "write_failed",
// "missing", "interrupted".
const char* workerEndName(WorkerEnd end);

struct WorkerOutcome {
  int32_t gpu_index = -1;
  WorkerEnd kind = WorkerEnd::ok;
  std::string detail;
  std::vector<std::string> steps_left;  // steps the worker never started
  // Of a run recovered after its process died: "same" when the computer had not restarted since
  // the run began, "restarted" when it had, empty when the run did not record its boot.
  std::string host_boot = {};
};

// {"detail", "disposition", "gpu_index", "host_boot" (non-empty), "steps_left" (non-empty)}.
nlohmann::json workerOutcomeToJson(const WorkerOutcome& outcome);

nlohmann::json toolBlock(const RunInfo& info);
// {"knobs": {"<knob>": {"profile": asked, "run": run}, ...}, "scale": s}: what a simulated
// machine's work scale did to the run's plan.
nlohmann::json workScaleToJson(const WorkScaling& scaling);
// A run in progress whose roll-up is Pass or Warning is written Inconclusive; Fail stays Fail.
nlohmann::json runBlock(const RunInfo& info);

// The sealed document: blocks, assessment, every string value made valid UTF-8, then the seal
// (signed when the local store holds signing material).
nlohmann::json buildRunDocumentJson(const RunInfo& info, const Inventory& inventory,
                                    const std::vector<ModuleResult>& results);
// The sealed document as JSON text, indent 2, UTF-8 unescaped.
std::string buildRunDocument(const RunInfo& info, const Inventory& inventory, const std::vector<ModuleResult>& results);

// Builds the document and writes its CBOR form, with the digest of a part file (part_digest.h),
// through atomicReplace. A failure to build comes back as an error too, and then nothing is written.
Result<Unit> writeRunArtifact(const std::string& path, const RunInfo& info, const Inventory& inventory,
                              const std::vector<ModuleResult>& results);

}  // namespace xk
