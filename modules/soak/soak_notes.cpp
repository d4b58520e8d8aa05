/*
 * Words the soak's explanatory notes and answers small questions about cards, keeping no state
 * between calls. Apart from plain string building, the passport check compares a parsed capability
 * with the rows of the FP16 kernel table, and the telemetry question calls back into the cards'
 * devices. An empty note means there is nothing to tell.
 */
#include "modules/soak/soak_notes.h"

#include <cctype>

#include "core/vram_type_name.h"
#include "modules/common/evidence_text.h"
#include "rules/exact_kernels/fp16_kernel_rows.h"

namespace xk {

namespace {

// The value of the leading decimal digits of `text`, 0 when it has none.
int leadingNumber(const std::string& text) {
  // The bound is tested before each digit is taken in, so the result cannot pass 1000009 and a
  // long run of digits cannot overflow the int.
  int value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c)) || value > 100000) break;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::string vramAtStartNote(uint64_t free_bytes, uint64_t total_bytes, double fraction) {
  // Exactly the fraction counts as enough: with 0.5, a 24 GiB card gets the note only below 12 GiB
  // free.
  if (static_cast<double>(free_bytes) >= fraction * static_cast<double>(total_bytes)) return {};
  return "only " + formatGiB(free_bytes) + " of this card's " + formatGiB(total_bytes) +
         " GiB of video memory was free when the soak started -- the rest was in use, mostly by other programs";
}

std::string hotCheckNotRunReason(bool max_power, bool load_auto, bool plans_made, const std::string& compute_capability) {
  if (max_power) return "--max-power runs no check";
  if (!load_auto) return "an explicit load (--load, or a Custom recipe) has no verify tail";
  if (plans_made) return "no passport row for this card's machine code (compute capability " + compute_capability + ")";
  return "this build carries no exact FP16 check";
}

std::string singleCardGraphicsNote(uint64_t card_count) {
  return "this box has " + std::to_string(card_count) +
         " cards and its graphics load runs on one device, so this card may not be the one it heated: its heat "
         "window stayed under its power target, and the hot checks after it may have run on a cooler die";
}

bool hasPassportRow(const std::string& compute_capability) {
  const size_t dot = compute_capability.find('.');
  if (compute_capability.empty() || dot == std::string::npos) return false;
  // Major and minor fold into one code to compare with the rows: "7.5" gives 7 * 10 + 5 = 75 and
  // "12.0" gives 120.
  const int code = leadingNumber(compute_capability.substr(0, dot)) * 10 + leadingNumber(compute_capability.substr(dot + 1));
  for (const Fp16PassportRow& row : fp16KernelPassports())
    if (row.arch == code) return true;
  return false;
}

bool hasHbmMemory(const GpuContext& gpu) {
  return gpu.props.mem_bus_bits >= 2048 || isHbmType(static_cast<VramType>(gpu.memory.vram_type));
}

bool anyCardReports(const std::vector<GpuContext>& cards, const std::function<ReadingState(IGpuTelemetry&)>& read) {
  for (const GpuContext& card : cards) {
    if (card.telemetry == nullptr) continue;
    const ReadingState state = read(*card.telemetry);
    // An estimated value is enough here, and the first card that has one ends the search.
    if (state == ReadingState::collected || state == ReadingState::estimated) return true;
  }
  return false;
}

}  // namespace xk
