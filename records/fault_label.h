// The fault label file: the operator's label of a run, written beside the run before any check
// runs so that it survives a crash that prevents the run document from being written.
//
//   {"ground_truth": {"fault_class": [...], "note" (non-empty)}, "label_written_at_unix_ms",
//    "run_id", "schema": "xk.fault_label/1", "specimen_id" (non-empty), "tool_version"}
//
// stored as the CBOR form of that JSON text.
#pragma once

#include <cstdint>
#include <string>

#include "core/collect_options.h"
#include "core/result.h"

namespace xk {

inline constexpr const char* kFaultLabelSchema = "xk.fault_label/1";

// Writes the label file at path through atomicReplace and returns its result. Texts that are not
// valid UTF-8 have each bad byte replaced by U+FFFD.
Result<Unit> writeFaultLabel(const std::string& path, const std::string& run_id, const std::string& tool_version,
                             const CollectOptions& label, int64_t unix_ms);

}  // namespace xk
