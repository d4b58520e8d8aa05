// What a run document says about each card's NVLink recovery (link retraining) counter during the
// run: how far it rose around the collective step ("nvlink_fault_delta_count") and the peer copies
// ("p2p_nvlink_fault_delta_count"), or that the fabric step reached the card without a reading.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/run/run_view.h"

namespace xk {

struct FabricEvidence {
  int32_t gpu_index = -1;        // -1 when the entry names no card
  double delta = -1;             // the rise during the run, at least 0; -1 reached without a reading
  bool from_collective = false;  // the rise includes the collective step's reading
};

// One row per card, in order of the card's first appearance. A card's later readings add to its
// row (an earlier -1 counting as 0); a later row without a reading changes nothing. An "nccl"
// entry without a counter counts as reached when it measured, failed with cuda_error, timeout or
// crashed, or failed with driver_error on the dead context. Never throws.
std::vector<FabricEvidence> fabricFaultEvidence(const RunView& run);
std::vector<FabricEvidence> fabricFaultEvidence(const nlohmann::json& document);

}  // namespace xk
