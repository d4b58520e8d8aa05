// What the sampled wrong words of a VRAM sweep say about the data lines: which bits and byte lanes
// flipped, whether one lane is stuck, which DQ line of a 16- or 32-bit device dominates; and the
// fault class that combines those lanes with the partitions the localiser found.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "modules/check_toolkit.h"
#include "modules/memory/sweep_tally.h"

namespace xk {

struct FailBitStats {
  std::array<uint32_t, 64> per_bit{};     // wrong words in which bit b flipped
  std::array<uint32_t, 8> lane_words{};   // wrong words with a flipped bit in byte lane k
  uint32_t words = 0;
  int32_t lanes_hit = 0;
  int32_t stuck_lane = -1;                // lowest lane at the stuck threshold
  int32_t stuck_lanes = 0;
  int32_t dominant_bit = -1;              // lowest bit on ties
  std::array<uint32_t, 16> dq16{};        // flipped bits per line of a 16-bit device
  std::array<int32_t, 32> dq32{};         // flipped bits per line of a 32-bit channel
  int32_t flipped_bits = 0;
  int32_t dq16_lines = 0;
  int32_t dq32_lines = 0;
  int32_t dq16_top = -1;
  int32_t dq32_top = -1;
  uint32_t dq16_top_count = 0;
  uint32_t dq32_top_count = 0;
};

// The statistics of the sampled {got, expected} pairs. A lane is stuck when it is hit in at least
// three quarters of the words (rounded up), and never with fewer than 3 words.
FailBitStats computeFailBits(const std::vector<SweepTally::Value>& values);

// The metrics and the report line of the statistics, appended to `evidence`.
void writeFailBits(MetricMap& metrics, std::string& evidence, const FailBitStats& stats);

struct FaultClass {
  int32_t kind = 0;
  int32_t code = 0;
  std::string label;
  std::string text;
};

// From the partitions the localiser saw and how many held bad cells (both 0 without it), and the
// stuck byte lanes of the statistics.
FaultClass classifyFault(int32_t partitions, int32_t bad_partitions, int32_t stuck_lane, int32_t stuck_lanes);

}  // namespace xk
