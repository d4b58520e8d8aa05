// Turns the telemetry devices of one vendor session into the cards of an inventory.
#pragma once

#include "hal/inventory/inventory.h"
#include "hal/telemetry/telemetry.h"

namespace xk {

// Line limit of the kernel-log capture.
inline constexpr int kKernelLogLineLimit = 400;
// A power draw above this many times the enforced limit is not believed.
inline constexpr double kPowerOverCapFactor = 1.5;
// Most reads of the hotspot temperature while it answers not_supported.
inline constexpr int kHotspotReads = 3;

// The state a Result answer gives: unsupported -> not_supported, permission_denied ->
// permission_denied, any other kind -> unavailable.
ReadingState readingStateOf(FailureKind kind);

// One card per device, in device order, each with the same 26 capability entries in a fixed order,
// its idle readings and its health counters. The devices stay owned by the caller; every card's
// telemetry points at its device. The host record is copied and completed with what the host knows
// (ambient, kernel log, OS facts), except for a mock host. Never fails as a whole.
Inventory probeInventory(const TelemetryDevices& devices, const HostInfo& host);

// The card's idle power figures from one power reading: a read limit is kept whatever the draw;
// a draw that is not positive, or above 1.5 times a read limit, is kept apart as rejected.
void applyPowerReading(GpuInfo& card, const PowerReading& power);

}  // namespace xk
