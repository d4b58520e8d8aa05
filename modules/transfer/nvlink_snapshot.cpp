/*
 * Turns recovery counter readings into snapshots and subtracts one from another, giving an empty
 * result when no comparison is possible.
 */
#include "modules/transfer/nvlink_snapshot.h"

namespace xk {

NvLinkSnapshot nvlinkSnapshotOf(const NvLinkReading& reading) {
  if (reading.state != ReadingState::collected || reading.recovery_state != ReadingState::collected ||
      reading.recovery_links == 0) {
    return {};
  }
  return NvLinkSnapshot{reading.recovery_total, reading.recovery_links, true};
}

NvLinkSnapshot nvlinkRecoverySnapshot(IGpuTelemetry* telemetry) {
  if (telemetry == nullptr) return {};
  return nvlinkSnapshotOf(telemetry->nvlink());
}

NvLinkDelta nvlinkRecoveryDelta(const NvLinkSnapshot& before, const NvLinkSnapshot& after) {
  // Totals over different numbers of links are not comparable, and a total falling from 9 to 7
  // would wrap to a huge unsigned delta.
  if (!before.valid || !after.valid || before.links_read == 0 || before.links_read != after.links_read ||
      after.recovery_total < before.recovery_total) {
    return {};
  }
  return NvLinkDelta{after.recovery_total - before.recovery_total, true};
}

}  // namespace xk
