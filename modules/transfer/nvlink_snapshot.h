// A card's NVLink recovery-event total before and after a check, so the events raised while the
// check loaded the links can be told from the card's lifetime count.
#pragma once

#include <cstdint>

#include "hal/telemetry/telemetry.h"

namespace xk {

struct NvLinkSnapshot {
  uint64_t recovery_total = 0;
  uint32_t links_read = 0;  // links whose recovery counter was read
  bool valid = false;
};

// Recovery events between two snapshots; 0 and not valid when they cannot be compared.
struct NvLinkDelta {
  uint64_t delta = 0;
  bool valid = false;
};

// The snapshot of a reading: valid when the reading was collected, its recovery counter is
// supported and at least one link's recovery counter was read; empty otherwise.
NvLinkSnapshot nvlinkSnapshotOf(const NvLinkReading& reading);

// The card's snapshot now; a card without telemetry (null) gives the empty snapshot.
NvLinkSnapshot nvlinkRecoverySnapshot(IGpuTelemetry* telemetry);

// after minus before, valid when both are valid, read the same non-zero number of links and the
// total did not go back.
NvLinkDelta nvlinkRecoveryDelta(const NvLinkSnapshot& before, const NvLinkSnapshot& after);

}  // namespace xk
