/*
 * Turns the RMA findings recorded on a card into judge findings, and separately grades how much of
 * its reliability data could be read. For the findings, rasMonitor looks each code up in the
 * catalog, lets putRasFindingArgs fill in the counters from the same CardView, and files the
 * result as a finding or an observation by its effect; a code outside the catalog is judged by its
 * level. For the grade, rasReadStatus sorts the capability states, selects the rows of a vendor
 * and schema table that hold, and passes both to anyCellUnread to choose the flags word. The two
 * paths share no state.
 */
#include "judge/card/ras_monitor.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "judge/card/route_actions.h"
#include "judge/catalogs/finding_catalog.h"
#include "judge/run/run_readers.h"
#include "judge/run/run_view.h"

namespace xk {

using nlohmann::json;

namespace {

// The order here is the order of the read, absent and unread lists in rasReadStatus. "ecc" has no
// row in kReaderTable, so its state is listed but has no effect on the flags word.
constexpr const char* kCells[] = {"ecc", "row_remap", "sram_ecc", "retired_pages"};

// The driver deems a card unreliable from this many retired pages on.
constexpr double kPageRetirementLimit = 64;

// Which reliability cells this version reads for a vendor, from which schema minor version on (the
// schema's major version is 1). A gap row (no cell) says the vendor has no reader there.
struct RasReaderRule {
  Vendor vendor;
  const char* cell;  // "" on a gap row
  const char* note;  // why a gap row has no reader
  int32_t from_minor;
  // The bound is exclusive: a row from 0 until 57 holds for minors 0 to 56.
  int32_t until_minor;  // first minor it no longer applies to; 0 for no end
};

// Several rows may hold at once, as the three NVIDIA rows do at every minor. The two AMD ranges
// meet at 57 without overlapping; an overlap would let the gap row hide the reader, because
// rasReadStatus gives a gap precedence.
constexpr RasReaderRule kReaderTable[] = {
    {Vendor::AMD, "",
     "before schema 1.57 the AMD backend answered not supported for retired pages, row remap and SRAM alike, so "
     "its bad-page table was never collected",
     0, 57},
    {Vendor::AMD, "retired_pages", "", 57, 0},
    {Vendor::APPLE, "",
     "no record of retired pages, row remaps or SRAM errors is collected on Apple GPUs: their backend answers not "
     "supported for all three",
     0, 0},
    {Vendor::NVIDIA, "retired_pages", "", 0, 0},
    {Vendor::NVIDIA, "row_remap", "", 0, 0},
    {Vendor::NVIDIA, "sram_ecc", "", 0, 0},
};

// An absent counter leaves its key out, which keeps it distinct from a recorded zero.
void putNumber(json& args, ArgNumber number, const std::optional<double>& v) {
  if (v) setFiniteArg(args, number, *v);
}

// The signed 32-bit integer the text begins with (leading blanks and a sign allowed, the rest
// ignored); none when there is no such integer or it is out of range.
std::optional<int32_t> leadingInt32(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll reports overflow through errno and does not clear it on success, so an ERANGE left by
  // an earlier call would reject a good number.
  errno = 0;
  const long long v = std::strtoll(begin, &end, 10);
  // end equals begin when no digits were read, as for an empty text. The explicit bounds catch
  // values that fit long long but not 32 bits, such as 3000000000.
  if (end == begin || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

void retiredPageArgs(Finding& f, const RetiredPagesView& pages) {
  // A missing double-bit count adds zero, so 3 single-bit pages alone give n = 3. Without a
  // single-bit count this line sets nothing, even if double-bit pages are known.
  if (pages.single_bit) setFiniteArg(f.args, ArgNumber::n, *pages.single_bit + pages.double_bit.value_or(0));
  if (!pages.table) return;
  setTableFormArg(f);
  // All three parts must be present, so that a partial sum is not shown as the total. The sum goes
  // to the same argument as the count above: 2 reserved, 1 pending and 0 unreservable pages give
  // 3.
  if (pages.reserved && pages.pending_pages && pages.unreservable)
    setFiniteArg(f.args, ArgNumber::n, *pages.reserved + *pages.pending_pages + *pages.unreservable);
}

// The minor number of a "1.N" schema version; 0 for any other text.
int32_t schemaMinor(const std::string& version) {
  const char* p = version.data();
  const char* end = p + version.size();
  int32_t major = 0, minor = 0;
  auto r = std::from_chars(p, end, major);
  if (r.ec != std::errc() || r.ptr == end || *r.ptr != '.') return 0;
  const char* q = r.ptr + 1;
  // from_chars accepts a minus sign, so this digit test is what keeps "1.-5" from giving a
  // negative minor. Text after the digits is ignored: "1.57.2" gives 57.
  if (q == end || *q < '0' || *q > '9') return 0;
  r = std::from_chars(q, end, minor);
  if (r.ec != std::errc() || major != 1) return 0;
  return minor;
}

}  // namespace

bool rasMonitor(const CardEvidence& ev, CardFindings& card) {
  if (ev.inventory_entry == nullptr) return false;
  const CardView entry = readCardView(*ev.inventory_entry);
  bool seen = false, flag = false;
  for (const RmaFindingView& element : entry.rma_findings) {
    const std::string& code = element.code;
    const std::string& level = element.level;
    // An entry without a code is skipped before its level is looked at, so it cannot explain an
    // rma_eligible status after the loop.
    if (code.empty()) continue;
    // Set before the catalog lookup, so an rma_eligible entry explains the card's status even when
    // the catalog files its code as an observation.
    if (level == "rma_eligible") seen = true;
    const std::string source = "ras:" + code;
    Finding f;
    if (const FindingCodeEntry* row = lookupFindingCode(code)) {
      f = makeFinding(row->code, row->effect, row->reason_class, source);
      putRasFindingArgs(f, code, entry);
      if (row->component[0] != '\0') f.components.push_back(row->component);
      if (f.effect == "observation") {
        addObservation(card, std::move(f));
      } else {
        addFinding(card, std::move(f));
        // Only a row that is both current and more than an observation raises the result.
        if (row->current) flag = true;
      }
      // Observations name a candidate too. Rows without one need no test here, because
      // addCandidateClass ignores an empty class.
      addCandidateClass(card, row->candidate, source);
      continue;
    }
    if (level == "rma_eligible") {
      f = makeFinding("rma_status_unexplained", "fault", "", source);
    } else if (level == "monitor") {
      f = makeFinding("ras_unknown", "incomplete", "unconfirmed", source);
    } else {
      f = makeFinding("ras_unknown", "observation", "", source);
    }
    f.args = {{"ras", code}};
    // The effect has to be read before f is moved into the card below.
    if (f.effect == "fault") flag = true;
    if (f.effect == "observation") {
      addObservation(card, std::move(f));
    } else {
      addFinding(card, std::move(f));
    }
  }
  if (entry.rma_status == "rma_eligible" && !seen) {
    addFinding(card, makeFinding("rma_status_unexplained", "fault", "", "ras:status"));
    return true;
  }
  return flag;
}

void putRasFindingArgs(Finding& f, const std::string& code, const CardView& entry) {
  json& args = f.args;
  if (code == "ecc_uncorrected_lifetime") {
    putNumber(args, ArgNumber::n, entry.ecc_aggregate_uncorrected);
  } else if (code == "ecc_uncorrected_volatile") {
    putNumber(args, ArgNumber::n, entry.ecc_volatile_uncorrected);
  } else if (code == "ecc_uncorrected_during_run") {
    putNumber(args, ArgNumber::n, entry.ecc_run_uncorrected);
  } else if (code == "ecc_corrected_during_run") {
    putNumber(args, ArgNumber::n, entry.ecc_run_corrected);
  } else if (code == "row_remap_uncorrected") {
    putNumber(args, ArgNumber::n, entry.remap_uncorrected);
  } else if (code == "row_remap_banks_exhausted") {
    putNumber(args, ArgNumber::n, entry.remap_banks_none);
  } else if (code == "sram_uncorrected") {
    putNumber(args, ArgNumber::n, entry.sram_aggregate_uncorrected);
  } else if (code == "retired_pages") {
    retiredPageArgs(f, entry.retired_pages);
  } else if (code == "retired_pages_over_limit") {
    retiredPageArgs(f, entry.retired_pages);
    setFiniteArg(args, ArgNumber::limit, kPageRetirementLimit);
    if (!entry.vendor.empty()) args["vendor"] = entry.vendor;
  } else if (code == "row_remap_failure" || code == "sram_threshold") {
    setFlagArg(f, code);
  } else if (code == "recovery_action") {
    if (!entry.recovery_action.empty()) args["action"] = entry.recovery_action;
  } else if (code == "repair_pending") {
    if (entry.repair_channel) args["channel"] = *entry.repair_channel;
    if (entry.repair_tpc) args["tpc"] = *entry.repair_tpc;
  } else if (code.rfind("xid_", 0) == 0) {
    // "xid_79" gives the integer 79, and "xid_79_x" does too; "xid_" with no digits after it
    // leaves the key out.
    if (const std::optional<int32_t> xid = leadingInt32(code.substr(4))) args[argKey(ArgNumber::code)] = *xid;
  }
}

json rasFindingArgs(const std::string& code, const CardView& entry) {
  Finding f;
  putRasFindingArgs(f, code, entry);
  // A member of a local is not moved implicitly on return, so without std::move the JSON would be
  // copied.
  return std::move(f.args);
}

json rasFindingArgs(const std::string& code, const json& inventory_entry) {
  return rasFindingArgs(code, readCardView(inventory_entry));
}

RasReadStatus rasReadStatus(const CardEvidence& ev) {
  static const json kNoEntry = json::object();
  const CardView inventory = readCardView(ev.inventory_entry != nullptr ? *ev.inventory_entry : kNoEntry);
  const auto cap = [&](const char* cell) {
    const auto it = inventory.capabilities.find(cell);
    return it != inventory.capabilities.end() ? it->second : std::string();
  };
  RasReadStatus status;
  std::map<std::string, std::string> states;
  for (const char* cell : kCells) {
    std::string state = cap(cell);
    if (state.empty()) state = "not_recorded";
    states[cell] = state;
    if (state == "collected") {
      status.read.emplace_back(cell);
    } else if (state == "not_supported") {
      status.absent.emplace_back(cell);
    } else {
      status.unread.push_back({cell, state});
    }
  }
  const int32_t minor = schemaMinor(ev.schema_version);
  std::vector<std::string> readers;
  bool gap = false;
  for (const RasReaderRule& row : kReaderTable) {
    // AMD at minor 56 keeps only its gap row, at 57 only retired_pages. A version that does not
    // parse counts as minor 0 and therefore selects the oldest rows.
    if (row.vendor != ev.vendor || minor < row.from_minor || (row.until_minor != 0 && minor >= row.until_minor)) continue;
    if (row.cell[0] == '\0') {
      gap = true;
    } else {
      readers.emplace_back(row.cell);
    }
  }
  std::string& flags = status.flags;
  // A vendor without rows in the table ends here as well, since it has no readers.
  if (readers.empty() || gap) {
    flags = "no_reader";
  } else if (anyCellUnread(readers, states)) {
    flags = "partly_unread";
  } else {
    bool none_kept = true;
    // At this point each reader cell is either collected or not_supported, so a single collected
    // cell is enough to turn the word from none_kept into read.
    for (const std::string& cell : readers) none_kept = none_kept && states[cell] == "not_supported";
    flags = none_kept ? "none_kept" : "read";
  }
  std::string& log = status.log;
  log = cap("xid_log");
  // The card's own capability state wins; the kernel log status of the evidence is used only when
  // that is empty.
  if (log.empty()) log = ev.kernel_log_status;
  if (log.empty()) log = "not_recorded";
  std::string& live = status.live;
  live = "not_loaded";
  // The recent Xid state is consulted only for a loaded card; otherwise "not_loaded" stands,
  // whatever the inventory recorded.
  if (ev.loaded) {
    live = cap("recent_xids");
    if (live.empty()) live = "not_recorded";
  }
  return status;
}

json cellReadStatus(const CardEvidence& ev) { return rasReadStatusToJson(rasReadStatus(ev)); }

bool anyCellUnread(const std::vector<std::string>& cells, const std::map<std::string, std::string>& states) {
  for (const std::string& cell : cells) {
    const auto it = states.find(cell);
    // The conditional produces a temporary string, which the reference keeps alive until the end
    // of the iteration.
    const std::string& state = it != states.end() ? it->second : std::string("not_recorded");
    if (state != "collected" && state != "not_supported") return true;
  }
  return false;
}

}  // namespace xk
