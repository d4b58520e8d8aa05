// The soak's notes on what limited a run, and the questions it asks about cards before planning.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/gpu_context.h"
#include "hal/telemetry/telemetry.h"

namespace xk {

// Empty when free >= fraction x total; else the note that the rest of the card's memory was in use
// when the soak started (the soak passes fraction 0.5).
std::string vramAtStartNote(uint64_t free_bytes, uint64_t total_bytes, double fraction);

// Why the exact FP16 check beside the heater did not run on a card, first cause first.
std::string hotCheckNotRunReason(bool max_power, bool load_auto, bool plans_made, const std::string& compute_capability);

// The note that a box of `card_count` cards ran its graphics load on one device only.
std::string singleCardGraphicsNote(uint64_t card_count);

// Whether the exact FP16 kernel has a passport row for the capability "major.minor" (a minor
// "9.1" reads as 9); false for an empty text or one without a '.'.
bool hasPassportRow(const std::string& compute_capability);

// A memory bus of 2048 bits or more, or a device-reported HBM type.
bool hasHbmMemory(const GpuContext& gpu);

// Whether some card with a telemetry device answers `read` with a usable state (collected or
// estimated); cards without one are skipped.
bool anyCardReports(const std::vector<GpuContext>& cards, const std::function<ReadingState(IGpuTelemetry&)>& read);

}  // namespace xk
