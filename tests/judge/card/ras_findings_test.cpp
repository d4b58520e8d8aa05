/*
 * Feeds hand-built health readings to rasFindings and compares the resulting findings as text,
 * which fixes their code, level, wording and order together. The helpers build readings whose
 * states say collected; a case can then change one state and show that the rule falls silent
 * although the numbers are still there. The last two tests check what is derived from the
 * findings, namely the worst level and the field diagnostic flag, and how attachRasFindings stores
 * the results on the cards of an inventory.
 */
#include "judge/card/ras_findings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/ecc_counters.h"

namespace xk::ras_findings_test {
namespace {

// A number counts only with its state: the cases that swap in kNo keep non-zero values and expect
// no finding from them.
constexpr ReadingState kOk = ReadingState::collected;
constexpr ReadingState kNo = ReadingState::not_supported;

// "code level: detail" per finding, in order.
std::vector<std::string> lines(const RasReport& report) {
  // The order of the report is kept, because the expected lists are compared position by position.
  std::vector<std::string> out;
  for (const RasFinding& f : report.findings) out.push_back(f.code + " " + rmaStatusName(f.level) + ": " + f.detail);
  return out;
}

RowRemapReading remap(uint32_t uncorrectable, uint32_t exhausted_banks, bool pending, bool failure) {
  RowRemapReading r;
  r.uncorrectable_rows = uncorrectable;
  // The number of banks with no spare rows left sits in the fifth histogram slot, and that slot
  // feeds the row_remap_banks_exhausted text.
  r.histogram = {0, 0, 0, 0, exhausted_banks};
  // The histogram has a state of its own beside r.state, so it can be missing while the other
  // remap fields remain usable.
  r.histogram_state = kOk;
  r.pending = pending;
  r.failure_occurred = failure;
  r.state = kOk;
  return r;
}

using test::ecc;

// Builds the form that counts retired pages by cause. The limits apply to the sum: 40 + 24 = 64
// makes an NVIDIA card rma_eligible, while 70 on AMD stays at monitor. Below that, 31 single-bit
// pages give nothing and 32 give monitor, but one double-bit page is enough alone. The sum needs
// more than 32 bits: 4294967295 + 1 must read 4294967296, where a 32-bit sum would wrap to 0 and
// hide the finding.
RetiredPagesReading pageList(uint32_t single_bit, uint32_t double_bit, bool pending) {
  RetiredPagesReading p;
  p.retirement_counts = true;
  p.single_bit = single_bit;
  p.double_bit = double_bit;
  p.double_bit_state = kOk;
  p.pending = pending;
  p.pending_state = kOk;
  p.state = kOk;
  return p;
}

// Builds the other form, a table of bad pages kept by the card, and leaves retirement_counts
// alone. The total is reserved + waiting + unreservable, so 3 + 1 + 0 gives 4: over a threshold of
// 2, under one of 10. Both report monitor; only the wording changes.
RetiredPagesReading badPageTable(uint32_t reserved, uint32_t waiting, uint32_t unreservable,
                                 std::optional<uint32_t> threshold, bool pending = false) {
  RetiredPagesReading p;
  p.reserved = reserved;
  p.pending_pages = waiting;
  p.unreservable = unreservable;
  // No threshold and a threshold of 0 both store 0 here, and has_threshold tells them apart. A
  // threshold that is present but 0 is not compared: its case expects a text without any
  // threshold.
  p.threshold = threshold.value_or(0);
  p.has_threshold = threshold.has_value();
  p.pending = pending;
  p.state = kOk;
  return p;
}

// lr, rx, bt, nf, f at their counter positions; all counters read.
PcieLinkReading pcie(uint64_t lr, uint64_t rx, uint64_t bt, uint64_t nf, uint64_t f) {
  // The last two values decide the level: any non-fatal or fatal error gives a monitor finding on
  // an ordinary PCIe card. Receiver and bad-TLP counts alone give a healthy note, and link
  // recoveries alone, even 40 of them, give nothing; they appear just as context in the other
  // texts.
  PcieLinkReading p;
  p.counters[2] = lr;
  p.counters[3] = rx;
  p.counters[4] = bt;
  p.counters[9] = nf;
  p.counters[10] = f;
  p.counters_state = kOk;
  // 0x7FF sets bits 0 to 10, which reaches the highest counter position filled above.
  p.counter_mask = 0x7FF;
  p.state = kOk;
  return p;
}

// Without a location the event carries a code alone, and the finding's text then has no "at memory
// partition" ending.
XidLogEvent logged(int32_t code, std::optional<XidDramLocation> where = std::nullopt) {
  XidLogEvent e;
  e.code = code;
  e.dram = where;
  return e;
}

const std::string kFailureFlag =
    "row_remap_failure rma_eligible: firmware HBM row-remap FAILURE flag set (NVIDIA RMA trigger: 8 uncorrectable "
    "remaps/bank, a repeat remap, or 512 total)";
const std::string kXid79 =
    "xid_79 monitor: the card fell off its link to the computer (slot, riser, power or card)";

// One row of the table: set changes a fresh GpuHealth, and expected lists the lines that must come
// out. The vendor and link come last with defaults, so a row for an NVIDIA card on PCIe can stop
// after its expected lines.
struct Case {
  const char* what;
  std::function<void(GpuHealth&)> set;
  std::vector<std::string> expected;
  Vendor vendor = Vendor::NVIDIA;
  // Null stands for no special link. "NVLink-C2C" turns the same PCIe counts into healthy notes
  // instead of a monitor finding.
  const char* host_link = nullptr;
};

TEST(RasFindings, EachRuleOnItsReadings) {
  // Several rows check which of two related findings wins. A firmware flag hides the count behind
  // it, for remapped rows as for SRAM errors, and a lifetime ECC count hides the volatile one, so
  // one cause is not listed twice. Findings about different things, such as exhausted banks and a
  // pending remap, are both kept, in a fixed order.
  const Case cases[] = {
      {"no readings", [](GpuHealth&) {}, {}},
      {"remap failure hides the uncorrected rows", [](GpuHealth& h) { h.remap = remap(5, 0, false, true); },
       {kFailureFlag}},
      {"uncorrected rows before the flag", [](GpuHealth& h) { h.remap = remap(2, 0, false, false); },
       {"row_remap_uncorrected monitor: 2 active row remap(s) from uncorrectable errors (degrading; flag not yet set)"}},
      {"exhausted banks then pending", [](GpuHealth& h) { h.remap = remap(0, 3, true, false); },
       {"row_remap_banks_exhausted monitor: 3 HBM bank(s) with no remap resource left",
        "row_remap_pending monitor: a row remap is pending a GPU reset (live remap state is stale until then)"}},
      {"histogram not read: no bank count",
       [](GpuHealth& h) {
         // The reading still holds three exhausted banks; the next line withdraws the histogram's
         // state alone, and that must suffice to drop the bank count.
         h.remap = remap(0, 3, false, false);
         h.remap->histogram_state = kNo;
       },
       {}},
      {"sram threshold hides the count",
       [](GpuHealth& h) { h.sram_ecc = SramEccReading{0, 4, true, kOk}; },
       {"sram_threshold rma_eligible: firmware SRAM-ECC threshold flag set (>2 UCE/bank SECDED, >4 parity)"}},
      {"sram count", [](GpuHealth& h) { h.sram_ecc = SramEccReading{0, 4, false, kOk}; },
       {"sram_uncorrected monitor: 4 aggregate SRAM uncorrectable error(s) (firmware flag not yet set)"}},
      {"lifetime count wins over the volatile one", [](GpuHealth& h) { h.ecc = ecc(0, 1, kOk, 0, 2, kOk); },
       {"ecc_uncorrected_lifetime monitor: 2 lifetime uncorrectable ECC error(s) -- memory corruption the card could "
        "not repair, and a count that survives a driver reset"}},
      {"volatile count without lifetime counts", [](GpuHealth& h) { h.ecc = ecc(0, 1, kOk, 0, 0, kNo); },
       {"ecc_uncorrected_volatile monitor: 1 uncorrectable ECC error(s) since the driver last loaded, counted before "
        "this run's load"}},
      {"errors during the run by the volatile counts",
       [](GpuHealth& h) {
         // Lifetime counts are not supported here, so the differences come from the volatile ones:
         // 13 - 10 = 3 corrected and 1 - 0 = 1 uncorrectable. The ecc_uncorrected_volatile rule
         // does not fire as well, since it looks at the reading before the run, which holds 0.
         h.ecc = ecc(10, 0, kOk, 0, 0, kNo);
         h.ecc_after = ecc(13, 1, kOk, 0, 0, kNo);
       },
       {"ecc_uncorrected_during_run rma_eligible: 1 uncorrectable ECC error(s) counted by the card during this run "
        "(the count since the driver loaded, read before the first step and after the last)",
        "ecc_corrected_during_run healthy: 3 ECC error(s) the card corrected during this run (the count since the "
        "driver loaded)"}},
      {"driver reloaded: the lifetime count less the volatile count before",
       [](GpuHealth& h) {
         // The volatile count falls from 2 to 0, which shows a driver reload, so its difference is
         // useless. The lifetime count rises from 0 to 5, but 2 of those errors were already in
         // the volatile count before the run, leaving 5 - 0 - 2 = 3.
         h.ecc = ecc(2, 0, kOk, 0, 0, kOk);
         h.ecc_after = ecc(0, 0, kOk, 5, 0, kOk);
       },
       {"ecc_corrected_during_run healthy: 3 ECC error(s) the card corrected during this run (the lifetime count)"}},
      {"nothing counted during the run",
       [](GpuHealth& h) {
         // Counts that are not zero but equal before and after must not be reported as errors of
         // this run.
         h.ecc = ecc(1, 0, kOk, 4, 0, kOk);
         h.ecc_after = ecc(1, 0, kOk, 4, 0, kOk);
       },
       {}},
      {"ecc off",
       [](GpuHealth& h) { h.ecc_mode = EccMode{false, false, false, kOk}; },
       {"ecc_disabled healthy: error correction is not active on this card, so uncorrectable memory errors are not "
        "counted at all -- a clean memory result here is weaker evidence than it looks"}},
      {"64 retired pages on NVIDIA", [](GpuHealth& h) { h.retired_pages = pageList(40, 24, false); },
       {"retired_pages_over_limit rma_eligible: 64 retired pages >= 64 (driver deems the GPU unreliable)"}},
      {"31 single-bit pages", [](GpuHealth& h) { h.retired_pages = pageList(31, 0, false); }, {}},
      {"32 single-bit pages", [](GpuHealth& h) { h.retired_pages = pageList(32, 0, false); },
       {"retired_pages monitor: 32 retired pages (0 double-bit); plan replacement as it approaches 64"}},
      {"one double-bit page and a pending retirement", [](GpuHealth& h) { h.retired_pages = pageList(0, 1, true); },
       {"retired_pages monitor: 1 retired pages (1 double-bit); plan replacement as it approaches 64",
        "retired_pages_pending monitor: a page retirement is pending a GPU reset"}},
      {"70 retired pages on AMD", [](GpuHealth& h) { h.retired_pages = pageList(70, 0, false); },
       {"retired_pages monitor: 70 retired pages (0 double-bit); plan replacement as it approaches 64"},
       Vendor::AMD},
      {"page counts do not wrap",
       [](GpuHealth& h) { h.retired_pages = pageList(4294967295u, 1, false); },
       {"retired_pages_over_limit rma_eligible: 4294967296 retired pages >= 64 (driver deems the GPU unreliable)"}},
      {"bad-page table over the threshold",
       [](GpuHealth& h) { h.retired_pages = badPageTable(3, 1, 0, 2u, true); },
       {"retired_pages monitor: 4 bad memory pages in the card's own table (3 reserved, 1 waiting, 0 the driver could "
        "not reserve); over the driver's threshold of 2 -- AMD's driver asks for its Service Action Guide here",
        "retired_pages_pending monitor: bad pages wait for the driver's next reservation (they stay in use until then)"},
       Vendor::AMD},
      {"bad-page table under the threshold", [](GpuHealth& h) { h.retired_pages = badPageTable(3, 1, 0, 10u); },
       {"retired_pages monitor: 4 bad memory pages in the card's own table (3 reserved, 1 waiting, 0 the driver could "
        "not reserve); the driver's threshold is 10"},
       Vendor::AMD},
      {"bad-page table with a threshold of 0", [](GpuHealth& h) { h.retired_pages = badPageTable(3, 1, 0, 0u); },
       {"retired_pages monitor: 4 bad memory pages in the card's own table (3 reserved, 1 waiting, 0 the driver could "
        "not reserve)"},
       Vendor::AMD},
      {"recovery action 0", [](GpuHealth& h) { h.recovery_action = 0; }, {}},
      {"recovery action 2", [](GpuHealth& h) { h.recovery_action = 2; },
       {"recovery_action healthy: the driver asks for a reboot of the computer this card is in (NVML GPU recovery "
        "action)"}},
      {"recovery action 9", [](GpuHealth& h) { h.recovery_action = 9; },
       {"recovery_action healthy: the driver asks for an action this version does not name (code_9) (NVML GPU "
        "recovery action)"}},
      {"both repairs pending", [](GpuHealth& h) { h.repair_pending = RepairStatus{true, true, kOk}; },
       {"repair_pending healthy: the driver has a repair of a TPC and a channel waiting for a GPU reset (NVML repair "
        "status)"}},
      {"a channel repair pending", [](GpuHealth& h) { h.repair_pending = RepairStatus{true, false, kOk}; },
       {"repair_pending healthy: the driver has a repair of a channel waiting for a GPU reset (NVML repair status)"}},
      {"AER errors on a PCIe card", [](GpuHealth& h) { h.pcie = pcie(7, 2, 1, 3, 1); },
       {"pcie_link_errors monitor: PCIe AER uncorrectable errors (cumulative since driver load): 3 non-fatal, 1 fatal "
        "(context: 2 receiver, 1 bad-TLP correctable, 7 link-recovery) -- a flaky slot/riser/card-edge; reseat and "
        "re-check the trend"}},
      {"correctable errors on a PCIe card", [](GpuHealth& h) { h.pcie = pcie(7, 2, 1, 0, 0); },
       {"pcie_correctable_note healthy: PCIe correctable errors seen (2 receiver, 1 bad-TLP, 7 link-recovery; "
        "cumulative since boot). Usually harmless -- routine video decode and idle power-saving inflate these on a "
        "healthy card. But if you also see graphics glitches, crashes or driver resets, a loose slot/riser contact "
        "can show the same: powering off and reseating the card (and its power cables) is a cheap thing to try."}},
      {"link recovery alone", [](GpuHealth& h) { h.pcie = pcie(40, 0, 0, 0, 0); }, {}},
      {"counters not all read",
       [](GpuHealth& h) {
         // The same 3 non-fatal and 1 fatal errors give a monitor finding when they are read. Here
         // counters_state alone is withdrawn, while the state of the whole reading stays
         // collected.
         h.pcie = pcie(0, 0, 0, 3, 1);
         h.pcie->counters_state = kNo;
       },
       {}},
      {"AER errors on an NVLink-C2C card", [](GpuHealth& h) { h.pcie = pcie(0, 0, 0, 0, 1); },
       {"pcie_aer_c2c_note healthy: PCIe AER uncorrectable errors (cumulative since driver load): 0 non-fatal, 1 fatal "
        "-- reported by the nominal PCIe function of a GPU joined to its host by NVLink-C2C; recorded, not judged on "
        "such a link"},
       Vendor::NVIDIA, "NVLink-C2C"},
      {"correctable errors on an NVLink-C2C card", [](GpuHealth& h) { h.pcie = pcie(3, 4, 5, 0, 0); },
       {"pcie_correctable_note healthy: PCIe correctable errors seen (4 receiver, 5 bad-TLP; cumulative since boot) on "
        "the nominal PCIe function of a GPU joined to its host by NVLink-C2C; recorded, not judged on such a link"},
       Vendor::NVIDIA, "NVLink-C2C"},
      {"one finding for an Xid seen live and in the log; 13 has none; 200 is not listed",
       [](GpuHealth& h) {
         // Code 79 arrives from both lists and must be reported once. An unlisted code is still
         // shown, at the healthy level, so it cannot worsen the card's status.
         h.recent_xids = std::vector<XidEvent>{{79, 0}, {13, 0}};
         h.xid_log = std::vector<XidLogEvent>{logged(79), logged(200)};
       },
       {kXid79, "xid_200 healthy: Xid 200, a code the NVIDIA catalog this version follows does not list"}},
      {"an Xid at a memory location; a line with no partition is passed over",
       [](GpuHealth& h) {
         // A negative number means the position is unknown. The first event for code 48 has no
         // partition, so the place comes from the second, which names partition 3 and no
         // subpartition. Zero is a real position: code 95 must print "subpartition 0". The 4096
         // given with it does not appear in the text.
         h.xid_log = std::vector<XidLogEvent>{logged(48, XidDramLocation{48, -1, 2, std::nullopt}),
                                              logged(48, XidDramLocation{48, 3, -1, std::nullopt}),
                                              logged(95, XidDramLocation{95, 1, 0, 4096u})};
       },
       {"xid_48 monitor: double-bit (uncorrectable) ECC error -- at memory partition 3",
        "xid_95 monitor: uncontained uncorrectable ECC error (GPU reset required) -- at memory partition 1, "
        "subpartition 0"}},
  };
  for (const Case& c : cases) {
    // A new GpuHealth for each row keeps the readings of one case out of the next.
    GpuHealth health;
    c.set(health);
    EXPECT_EQ(lines(rasFindings(health, c.vendor, c.host_link)), c.expected) << c.what;
  }
}

TEST(RasFindings, WorstLevelAndFieldDiagnostic) {
  GpuHealth health;
  // These readings give several findings, none above monitor, so their number must not raise the
  // worst level or ask for a field diagnostic.
  health.remap = remap(0, 3, true, false);
  health.xid_log = std::vector<XidLogEvent>{logged(74)};
  RasReport watch = rasFindings(health, Vendor::NVIDIA, nullptr);
  EXPECT_EQ(watch.worst, RmaStatus::monitor);
  EXPECT_FALSE(watch.needs_field_diag);

  // The earlier readings stay in place, and two uncorrectable errors during the run are added: 2 -
  // 0 by either counter. One rma_eligible finding outweighs the monitor ones and also sets
  // needs_field_diag.
  health.ecc = ecc(0, 0, kOk, 0, 0, kOk);
  health.ecc_after = ecc(0, 2, kOk, 0, 2, kOk);
  RasReport replace = rasFindings(health, Vendor::NVIDIA, nullptr);
  EXPECT_EQ(replace.worst, RmaStatus::rma_eligible);
  EXPECT_TRUE(replace.needs_field_diag);

  // With no readings at all the report is healthy, so that level alone does not show that anything
  // was measured.
  RasReport none = rasFindings(GpuHealth{}, Vendor::NVIDIA, nullptr);
  EXPECT_EQ(none.worst, RmaStatus::healthy);
  EXPECT_TRUE(none.findings.empty());
  EXPECT_FALSE(none.needs_field_diag);
}

TEST(AttachRasFindings, ReplacesEachCardsResultsAndNamesTheHostLink) {
  Inventory inventory;
  GpuInfo pcie_card;
  pcie_card.ctx.props.vendor = Vendor::NVIDIA;
  pcie_card.health.pcie = pcie(0, 0, 0, 0, 1);
  // Results from an earlier reading are planted at the highest level used here. If
  // attachRasFindings appended to them, or kept the worse status, the checks below would fail.
  pcie_card.rma_findings = {{"stale", "from an earlier reading", RmaStatus::rma_eligible}};
  pcie_card.rma_status = RmaStatus::rma_eligible;
  pcie_card.needs_field_diag = true;
  // A copy, so this card starts with the same fatal PCIe error and the same planted results; only
  // its link differs.
  GpuInfo c2c_card = pcie_card;
  c2c_card.ctx.props.integrated = false;  // coherent memory: joined by NVLink-C2C
  c2c_card.ctx.props.pageable_host_page_tables = true;
  // Copied from the PCIe card as well. Its integrated flag alone must not make it a C2C card,
  // because the compute capability "8.7" is below 12.
  GpuInfo unified_old = pcie_card;  // unified memory below compute capability 12: PCIe
  unified_old.ctx.props.integrated = true;
  unified_old.ctx.props.compute_capability = "8.7";
  // The vector holds copies of the three cards, so the results have to be read from
  // inventory.gpus, not from the local variables.
  inventory.gpus = {pcie_card, c2c_card, unified_old};

  attachRasFindings(inventory);
  const char* expected[] = {"pcie_link_errors", "pcie_aer_c2c_note", "pcie_link_errors"};
  // One fatal error on each card, yet the level follows the link: monitor over PCIe, healthy over
  // NVLink-C2C.
  const RmaStatus status[] = {RmaStatus::monitor, RmaStatus::healthy, RmaStatus::monitor};
  for (size_t i = 0; i < 3; ++i) {
    const GpuInfo& card = inventory.gpus[i];
    ASSERT_EQ(card.rma_findings.size(), 1u) << i;
    EXPECT_EQ(card.rma_findings[0].code, expected[i]) << i;
    EXPECT_EQ(card.rma_status, status[i]) << i;
    EXPECT_FALSE(card.needs_field_diag) << i;
  }

  // The second call must clear what the first one stored. A card whose readings are gone ends with
  // no findings and a healthy status.
  inventory.gpus[0].health = GpuHealth{};
  attachRasFindings(inventory);
  EXPECT_TRUE(inventory.gpus[0].rma_findings.empty());
  EXPECT_EQ(inventory.gpus[0].rma_status, RmaStatus::healthy);
}

}  // namespace
}  // namespace xk::ras_findings_test
