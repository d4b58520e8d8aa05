// The reliability counter blocks of a GPU record: "pcie", "nvlink", "ecc", "remap", "sram_ecc" and
// "retired_pages". Each builder writes one reading without its "after" member; the GPU record adds
// the post-run reading under "after" and places the kernel's AER totals. All counts are unsigned
// integers, flags booleans.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "hal/inventory/inventory.h"
#include "hal/telemetry/ecc_during_run.h"
#include "hal/telemetry/telemetry.h"

namespace xk {

// {"link_gen", "link_gen_max", "link_width", "link_width_max", one key per counter whose mask bit
// is set, "lane_errors"}.
nlohmann::json pcieLinkToJson(const PcieLinkReading& link);
// {"source", "correctable", "non_fatal", "fatal"}: a count is written when it was read and either
// the host counts AER events or the count is not 0.
nlohmann::json pcieAerToJson(const KernelAerCounters& aer);
nlohmann::json nvlinkToJson(const NvLinkReading& nvlink);
nlohmann::json rowRemapToJson(const RowRemapReading& remap);
nlohmann::json sramEccToJson(const SramEccReading& sram);
// The page-retirement form when retirement_counts is set, else the bad-page form.
nlohmann::json retiredPagesToJson(const RetiredPagesReading& pages);

// The "ecc" block, or null when neither the mode nor the discovery counters are known.
nlohmann::json eccToJson(const std::optional<EccMode>& mode, const std::optional<EccCounters>& before,
                         const std::optional<EccCounters>& after);

// The "pcie" block from the link readings and the AER totals, or null when neither discovery
// reading is present.
nlohmann::json pcieBlockToJson(const GpuHealth& health);

}  // namespace xk
