// Reference rows of GPU models ("reference.json" among the resource files) and how a card is
// matched to one: by PCI device id first, by architecture otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/device_props.h"

namespace xk {

// What a model should be. Unknown counts and sizes are 0, unknown texts empty, unknown optional
// figures absent; `rt_cores` is -1 when the row does not say.
struct ReferenceGpu {
  std::vector<int32_t> device_ids;  // PCI device ids (16 bits each)
  std::string arch;
  VramType mem_type = VramType::unknown;
  int32_t mem_gb = 0;  // GiB
  int32_t sm_count = 0;
  std::string cc;  // compute capability text
  std::optional<int32_t> gpc_count;
  std::optional<int32_t> hbm_stacks;
  std::optional<int32_t> xcd;
  int32_t rt_cores = -1;
  int32_t nvlink_gen = 0;
  double fp64_rate = 0;  // TFLOPS; 0 when unknown (the same figure as fp64_vec_tflops)
  bool fp_consumer_validated = false;
  std::string process;
  std::optional<double> die_mm2;
  std::optional<double> transistors_b;
  std::string released;
  std::optional<int32_t> base_clock_mhz;
  std::optional<double> tdp_w;
  std::optional<double> fp64_vec_tflops;
  std::optional<double> fp32_tflops;
  std::optional<double> tf32_tflops;
  std::optional<double> bf16_tflops;
  std::optional<double> fp16_tflops;
  std::optional<double> fp8_tflops;
  std::optional<double> int8_tops;
  std::optional<double> bw_gbps;  // GB/s
};

struct ReferenceData;

// Where a card's memory type came from. Stored in run documents; never renumber.
enum class VramTypeSource : int32_t { unknown = 0, driver = 1, reference = 2, reference_arch = 3 };

// "driver", "reference", "reference_arch"; "" for unknown and any other value (nothing is written).
const char* vramTypeSourceName(VramTypeSource source);

struct ReferenceData {
  std::vector<ReferenceGpu> gpus;  // file order
  std::string data_revision;       // empty when the file names none

  // The card's memory type: the device's own answer when it gave one, else the type of the row
  // matched by device id, else the type that every row of the card's architecture agrees on;
  // 0 when none of these settles it.
  VramType vramTypeOf(const DeviceProps& props, const MemoryInfo& memory, VramTypeSource* source = nullptr) const;
};

// Reads the rows from a JSON text. Never fails: a text that is not a JSON object with a "gpus"
// array gives empty data, a member of the wrong type counts as absent, a non-object row is skipped.
ReferenceData parseReferenceData(std::string_view text);

// Reads the file at `path`, or "reference.json" among the resource files when `path` is empty.
// A missing or unreadable file gives empty data, without a message.
ReferenceData loadReferenceData(const std::string& path = std::string());

// "reference.json" among the resource files, read once per process for each place it is found
// (so a changed resource directory is honoured) and kept for the process's life. Thread-safe.
const ReferenceData& sharedReferenceData();

// The row of a card: among the rows listing its PCI device id the one whose memory size is
// nearest (the earlier on ties); with no such row (or a device id of 0) the first row of the
// card's architecture whose memory type and size do not contradict the card. `matched_by_id`,
// when given, tells which of the two found the row.
std::optional<ReferenceGpu> findReferenceGpu(const ReferenceData& data, const DeviceProps& props,
                                             const MemoryInfo& memory, bool* matched_by_id = nullptr);

}  // namespace xk
