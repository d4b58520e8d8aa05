/*
 * Turns a card's health readings into reliability findings and one overall replacement status.
 * attachRasFindings calls rasFindings for each card of the inventory; that runs one rule group per
 * kind of reading, and every finding passes through addRasFinding, which keeps the worst level up
 * to date. A reading that is absent or was not collected produces no finding, so silence does not
 * prove a healthy card. The field-diagnosis flag is derived from the worst level and is therefore
 * set only after the last rule group.
 */
#include "judge/card/ras_findings.h"

#include <cstdint>
#include <string>
#include <utility>

#include "core/device_props.h"
#include "hal/telemetry/ecc_during_run.h"
#include "judge/catalogs/xid_catalog.h"

namespace xk {

namespace {

// Many readings carry a state beside their value; the rules below use such a value only when its
// state equals this one.
constexpr ReadingState kCollected = ReadingState::collected;

// The driver deems a card unreliable from this many retired pages on.
constexpr uint64_t kRetiredPageLimit = 64;
// Below the limit, this many retired pages (or any double-bit one) are worth watching.
constexpr uint64_t kRetiredPageWatch = 32;

// PCIe counters by their position in PcieLinkReading::counters.
constexpr size_t kLinkRecovery = 2;
// These positions must follow the order in which the counters are filled, as nothing here checks
// them.
constexpr size_t kReceiverErrors = 3;
constexpr size_t kBadTlp = 4;
constexpr size_t kAerNonFatal = 9;
constexpr size_t kAerFatal = 10;

std::string num(uint64_t n) { return std::to_string(n); }

void add(RasReport& report, const char* code, RmaStatus level, std::string detail) {
  // Going through addRasFinding, and not pushing directly, is what keeps report.worst in step with
  // the list.
  addRasFinding(report, RasFinding{code, std::move(detail), level});
}

void rowRemapRules(RasReport& report, const RowRemapReading& remap) {
  // The firmware flag takes the place of the row count: with the flag set, only the failure is
  // reported, even if uncorrectable rows were counted too.
  if (remap.failure_occurred) {
    add(report, "row_remap_failure", RmaStatus::rma_eligible,
        "firmware HBM row-remap FAILURE flag set (NVIDIA RMA trigger: 8 uncorrectable remaps/bank, a repeat "
        "remap, or 512 total)");
  } else if (remap.uncorrectable_rows > 0) {
    add(report, "row_remap_uncorrected", RmaStatus::monitor,
        num(remap.uncorrectable_rows) + " active row remap(s) from uncorrectable errors (degrading; flag not yet set)");
  }
  // The last histogram bucket counts the banks with no remap resource left.
  const uint32_t exhausted = remap.histogram_state == kCollected ? remap.histogram[4] : 0;
  // Separate from the chain above, so a card can report both a failure and exhausted banks. A
  // histogram that was not collected counts as 0 and says nothing.
  if (exhausted > 0) {
    add(report, "row_remap_banks_exhausted", RmaStatus::monitor,
        num(exhausted) + " HBM bank(s) with no remap resource left");
  }
  if (remap.pending) {
    add(report, "row_remap_pending", RmaStatus::monitor,
        "a row remap is pending a GPU reset (live remap state is stale until then)");
  }
}

void sramRules(RasReport& report, const SramEccReading& sram) {
  // As with row remaps, the flag decides eligibility and hides the count; a count without the flag
  // is only worth monitoring.
  if (sram.threshold_exceeded) {
    add(report, "sram_threshold", RmaStatus::rma_eligible,
        "firmware SRAM-ECC threshold flag set (>2 UCE/bank SECDED, >4 parity)");
  } else if (sram.aggregate_uncorrectable > 0) {
    add(report, "sram_uncorrected", RmaStatus::monitor,
        num(sram.aggregate_uncorrectable) + " aggregate SRAM uncorrectable error(s) (firmware flag not yet set)");
  }
}

void eccRules(RasReport& report, const EccCounters& before, const std::optional<EccCounters>& after) {
  // At most one of these two is reported. The volatile count is used when the lifetime count is
  // zero or was not collected: lifetime 0 and volatile 2 gives the volatile finding, lifetime 5
  // and volatile 2 gives only the lifetime one.
  if (before.aggregate_state == kCollected && before.aggregate_uncorrected > 0) {
    add(report, "ecc_uncorrected_lifetime", RmaStatus::monitor,
        num(before.aggregate_uncorrected) +
            " lifetime uncorrectable ECC error(s) -- memory corruption the card could not repair, and a count that "
            "survives a driver reset");
  } else if (before.volatile_uncorrected_state == kCollected && before.volatile_uncorrected > 0) {
    add(report, "ecc_uncorrected_volatile", RmaStatus::monitor,
        num(before.volatile_uncorrected) +
            " uncorrectable ECC error(s) since the driver last loaded, counted before this run's load");
  }
  // Without a second reading there is nothing to compare, and the findings from the first one
  // stand alone.
  if (!after) return;
  const EccDelta run = eccDuringRun(before, *after);
  // An invalid difference is dropped, not treated as zero errors.
  if (!run.valid) return;
  const char* basis = run.aggregate ? "the lifetime count" : "the count since the driver loaded";
  // One new uncorrectable error is enough for eligibility, whereas errors counted before the run
  // only lead to monitoring. Both findings can appear together.
  if (run.uncorrected >= 1) {
    add(report, "ecc_uncorrected_during_run", RmaStatus::rma_eligible,
        num(run.uncorrected) + " uncorrectable ECC error(s) counted by the card during this run (" + basis +
            ", read before the first step and after the last)");
  }
  // Corrected errors are recorded at the healthy level, for information.
  if (run.corrected != 0) {
    add(report, "ecc_corrected_during_run", RmaStatus::healthy,
        num(run.corrected) + " ECC error(s) the card corrected during this run (" + basis + ")");
  }
}

void retiredPageRules(RasReport& report, const RetiredPagesReading& pages, Vendor vendor) {
  // Two kinds of record lead here: counts split by single-bit and double-bit cause, or the card's
  // own bad-page table. The first branch returns, so the two are not mixed.
  if (pages.retirement_counts) {
    // An uncollected double-bit count becomes 0, and the total then covers single-bit pages alone.
    const uint64_t double_bit = pages.double_bit_state == kCollected ? pages.double_bit : 0;
    const uint64_t total = uint64_t{pages.single_bit} + double_bit;
    // With 60 single-bit and 4 double-bit pages the total is 64, which makes an NVIDIA card
    // eligible; another vendor's card falls through to monitoring. A total of 11 with one
    // double-bit page is monitored, while 20 single-bit pages alone give no finding.
    if (total >= kRetiredPageLimit && vendor == Vendor::NVIDIA) {
      add(report, "retired_pages_over_limit", RmaStatus::rma_eligible,
          num(total) + " retired pages >= " + num(kRetiredPageLimit) + " (driver deems the GPU unreliable)");
    } else if (double_bit != 0 || total >= kRetiredPageWatch) {
      add(report, "retired_pages", RmaStatus::monitor,
          num(total) + " retired pages (" + num(double_bit) + " double-bit); plan replacement as it approaches " +
              num(kRetiredPageLimit));
    }
    if (pages.pending_state == kCollected && pages.pending) {
      add(report, "retired_pages_pending", RmaStatus::monitor, "a page retirement is pending a GPU reset");
    }
    return;
  }
  // Widening the first operand makes the whole sum 64-bit.
  const uint64_t total = uint64_t{pages.reserved} + pages.pending_pages + pages.unreservable;
  if (total != 0) {
    std::string detail = num(total) + " bad memory pages in the card's own table (" + num(pages.reserved) +
                         " reserved, " + num(pages.pending_pages) + " waiting, " + num(pages.unreservable) +
                         " the driver could not reserve)";
    if (pages.has_threshold && pages.threshold != 0) {
      // The comparison is strict, so a total equal to the threshold is not over it. The threshold
      // changes only the wording; the level stays at monitor either way.
      if (total > pages.threshold) {
        detail += "; over the driver's threshold of " + num(pages.threshold) +
                  " -- AMD's driver asks for its Service Action Guide here";
      } else {
        detail += "; the driver's threshold is " + num(pages.threshold);
      }
    }
    add(report, "retired_pages", RmaStatus::monitor, std::move(detail));
  }
  // Tested outside the block above, so it is reported even when the total is zero.
  if (pages.pending) {
    add(report, "retired_pages_pending", RmaStatus::monitor,
        "bad pages wait for the driver's next reservation (they stay in use until then)");
  }
}

std::string recoveryPhrase(const std::string& name) {
  if (name == "gpu_reset") return "a GPU reset of this card";
  if (name == "node_reboot") return "a reboot of the computer this card is in";
  if (name == "drain_p2p") return "draining this card's peer-to-peer traffic";
  if (name == "drain_and_reset") return "draining this card's work and a GPU reset";
  // A name without a phrase here is still shown to the reader, in brackets, and not swallowed.
  return "an action this version does not name (" + name + ")";
}

void repairRule(RasReport& report, const RepairStatus& repair) {
  const bool tpc = repair.tpc_repair_pending;
  const bool channel = repair.channel_repair_pending;
  if (!tpc && !channel) return;
  const char* what = tpc && channel ? "a TPC and a channel" : tpc ? "a TPC" : "a channel";
  // Both pending repairs share one finding, and only the wording tells them apart.
  add(report, "repair_pending", RmaStatus::healthy,
      std::string("the driver has a repair of ") + what + " waiting for a GPU reset (NVML repair status)");
}

void pcieRules(RasReport& report, const PcieLinkReading& link, const char* host_link) {
  if (link.counters_state != kCollected) return;
  const uint64_t lr = link.counters[kLinkRecovery];
  const uint64_t rx = link.counters[kReceiverErrors];
  const uint64_t bt = link.counters[kBadTlp];
  const uint64_t nf = link.counters[kAerNonFatal];
  const uint64_t fatal = link.counters[kAerFatal];
  // Built before the branch because both kinds of link use the same sentence.
  const std::string aer = "PCIe AER uncorrectable errors (cumulative since driver load): " + num(nf) +
                          " non-fatal, " + num(fatal) + " fatal";
  // A non-null host_link names a link on which PCIe errors are noted but not held against the
  // card. The same counts that give monitor further down give healthy here, and the return keeps
  // them from being judged twice.
  if (host_link != nullptr) {
    const std::string joined = std::string(" GPU joined to its host by ") + host_link + "; recorded, not judged on such a link";
    if (nf > 0 || fatal > 0) {
      add(report, "pcie_aer_c2c_note", RmaStatus::healthy, aer + " -- reported by the nominal PCIe function of a" + joined);
    } else if (rx > 0 || bt > 0) {
      add(report, "pcie_correctable_note", RmaStatus::healthy,
          "PCIe correctable errors seen (" + num(rx) + " receiver, " + num(bt) +
              " bad-TLP; cumulative since boot) on the nominal PCIe function of a" + joined);
    }
    return;
  }
  // AER errors take precedence, and the correctable counts are then given only as context. Link
  // recoveries alone cause no finding: 5 recoveries with the other four counters at zero stay
  // silent.
  if (nf > 0 || fatal > 0) {
    add(report, "pcie_link_errors", RmaStatus::monitor,
        aer + " (context: " + num(rx) + " receiver, " + num(bt) + " bad-TLP correctable, " + num(lr) +
            " link-recovery) -- a flaky slot/riser/card-edge; reseat and re-check the trend");
  } else if (rx > 0 || bt > 0) {
    add(report, "pcie_correctable_note", RmaStatus::healthy,
        "PCIe correctable errors seen (" + num(rx) + " receiver, " + num(bt) + " bad-TLP, " + num(lr) +
            " link-recovery; cumulative since boot). Usually harmless -- routine video decode and idle "
            "power-saving inflate these on a healthy card. But if you also see graphics glitches, crashes or "
            "driver resets, a loose slot/riser contact can show the same: powering off and reseating the card "
            "(and its power cables) is a cheap thing to try.");
  }
}

// " -- at memory partition P[, subpartition S]" from the first located kernel-log line of this Xid.
std::string xidLocation(const std::optional<std::vector<XidLogEvent>>& log, uint32_t xid) {
  if (!log) return "";
  for (const XidLogEvent& event : *log) {
    // Skips lines without a memory location, lines of another Xid and lines with a negative
    // partition. The subpartition is optional: partition 3 with a negative subpartition gives only
    // the partition.
    if (!event.dram || static_cast<uint32_t>(event.dram->code) != xid || event.dram->partition < 0) continue;
    std::string text = " -- at memory partition " + std::to_string(event.dram->partition);
    if (event.dram->subpartition >= 0) text += ", subpartition " + std::to_string(event.dram->subpartition);
    return text;
  }
  return "";
}

void xidRules(RasReport& report, const GpuHealth& health) {
  // Codes from both sources are joined before duplicates are removed, so an event seen by both is
  // reported once. Recent events come first and set the order: recent 79, 48 and log 48, 63 give
  // 79, 48, 63.
  std::vector<uint32_t> codes;
  if (health.recent_xids) {
    for (const XidEvent& event : *health.recent_xids) codes.push_back(static_cast<uint32_t>(event.xid));
  }
  if (health.xid_log) {
    for (const XidLogEvent& event : *health.xid_log) codes.push_back(static_cast<uint32_t>(event.code));
  }
  std::vector<uint32_t> seen;
  for (uint32_t xid : codes) {
    bool repeated = false;
    for (uint32_t s : seen) repeated = repeated || s == xid;
    if (repeated) continue;
    // Noted before the lookup, so a code without a description is also looked up only once.
    seen.push_back(xid);
    std::optional<XidEntry> entry = xidDescription(xid);
    if (!entry) continue;
    // The location is searched in the kernel log even when the code came from the recent events,
    // which carry none here.
    addRasFinding(report, RasFinding{entry->code, entry->text + xidLocation(health.xid_log, xid), entry->level});
  }
}

}  // namespace

void addRasFinding(RasReport& report, RasFinding finding) {
  // Compares the numeric values of the levels, so RmaStatus must list them from mildest to
  // gravest. The worst level can rise but never fall.
  if (static_cast<int32_t>(finding.level) > static_cast<int32_t>(report.worst)) report.worst = finding.level;
  report.findings.push_back(std::move(finding));
}

RasReport rasFindings(const GpuHealth& health, Vendor vendor, const char* host_link) {
  RasReport report;
  // The order of these calls is the order of the findings in the report; it does not affect the
  // worst level.
  if (health.remap) rowRemapRules(report, *health.remap);
  if (health.sram_ecc) sramRules(report, *health.sram_ecc);
  if (health.ecc) eccRules(report, *health.ecc, health.ecc_after);
  // Only a known, disabled mode is reported; an unknown mode is passed over.
  if (health.ecc_mode && !health.ecc_mode->enabled) {
    add(report, "ecc_disabled", RmaStatus::healthy,
        "error correction is not active on this card, so uncorrectable memory errors are not counted at all -- a "
        "clean memory result here is weaker evidence than it looks");
  }
  if (health.retired_pages) retiredPageRules(report, *health.retired_pages, vendor);
  if (health.recovery_action && *health.recovery_action != 0) {
    add(report, "recovery_action", RmaStatus::healthy,
        "the driver asks for " + recoveryPhrase(recoveryActionName(*health.recovery_action)) +
            " (NVML GPU recovery action)");
  }
  if (health.repair_pending) repairRule(report, *health.repair_pending);
  if (health.pcie) pcieRules(report, *health.pcie, host_link);
  xidRules(report, health);
  // Must follow every rule group, because any of them may still raise the worst level.
  report.needs_field_diag = report.worst == RmaStatus::rma_eligible;
  return report;
}

void attachRasFindings(Inventory& inventory) {
  for (GpuInfo& card : inventory.gpus) {
    // Null for an ordinary link, which makes pcieRules judge the error counters instead of only
    // noting them.
    const char* host_link = attachedByNvlinkC2c(card.ctx.props) ? "NVLink-C2C" : nullptr;
    RasReport report = rasFindings(card.health, card.ctx.props.vendor, host_link);
    card.rma_status = report.worst;
    // Replaces whatever findings the card held, so running this again does not pile them up.
    card.rma_findings = std::move(report.findings);
    card.needs_field_diag = report.needs_field_diag;
  }
}

}  // namespace xk
