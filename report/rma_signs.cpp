#include "report/rma_signs.h"

#include <cstdint>
#include <set>

#include "core/vendor.h"
#include "judge/catalogs/finding_catalog.h"
#include "judge/run/run_readers.h"
#include "judge/stored_assessment.h"
#include "core/texts.h"
#include "report/check_report.h"
#include "report/console_layout.h"
#include "report/evidence_words.h"

namespace xk {

namespace {

std::string spaced(std::string text) {
  for (char& c : text)
    if (c == '_') c = ' ';
  return text;
}

// A counter: a JSON integer above 0, else 0.
uint64_t counterOf(const nlohmann::json& holder, const char* name) {
  if (!holder.is_object()) return 0;
  const auto it = holder.find(name);
  if (it == holder.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() > 0) return static_cast<uint64_t>(it->get<int64_t>());
  return 0;
}

struct RmaSignCollector {
  const nlohmann::json& rma_findings;
  std::set<size_t> used;
  std::vector<std::string> signs;
  std::vector<std::string> trailing;
};

void collectRmaSign(RmaSignCollector& c, const StoredFinding& finding, bool observation) {
  const std::string& source = finding.source;
  if (source.rfind("ras:", 0) != 0) return;
  const std::string& code = finding.code;
  const std::string key = source.substr(4);
  const FindingCodeEntry* row = lookupFindingCode(code);
  const std::string kind = row ? row->evidence : "unknown";
  std::vector<std::string>& target = observation && (kind == "technician_note" || kind == "unknown") ? c.trailing : c.signs;
  std::string detail;
  for (size_t i = 0; i < c.rma_findings.size(); ++i) {
    if (c.used.count(i) || stringMember(c.rma_findings[i], "code") != key) continue;
    detail = stringMember(c.rma_findings[i], "detail");
    c.used.insert(i);
    break;
  }
  if (detail.empty())
    detail = code == "rma_status_unexplained" ? tr("cli.rma.unexplained") : key;
  // The detail is the card's record in English; a reader is shown it in the reader's words.
  target.push_back("    - [" + rmaSignLabel(kind) + "] " + localizedEvidence(detail));
}

const char* vendorWord(Vendor v) {
  switch (static_cast<int32_t>(v)) {
    case 0: return "NVIDIA";
    case 1: return "AMD";
    case 2: return "APPLE";
    default: return "UNKNOWN";
  }
}

}  // namespace

std::string rmaSignLabel(const std::string& kind) {
  if (kind == "vendor_flag" || kind == "vendor_unexplained") return tr("cli.rma.kind.vendor_flag");
  if (kind == "vendor_count") return tr("cli.rma.kind.vendor_count");
  if (kind == "history") return tr("cli.rma.kind.history");
  if (kind == "link" || kind == "aer") return tr("cli.rma.kind.link");
  if (kind == "memory_pending") return tr("cli.rma.kind.pending");
  return tr("cli.rma.kind.note");
}

std::optional<std::string> eccCountersLine(const nlohmann::json& gpu) {
  const nlohmann::json& ecc = objectMember(gpu, "ecc");
  const bool aggregate = stringMember(ecc, "counters_scope") == "aggregate";
  const uint64_t corrected = counterOf(ecc, aggregate ? "aggregate_corrected" : "volatile_corrected");
  const uint64_t remapped = counterOf(objectMember(gpu, "remap"), "corrected");
  std::vector<std::string> parts;
  if (corrected > 0)
    parts.push_back(formatText(tr(aggregate ? "cli.rma.corrected_life" : "cli.rma.corrected_volatile"),
                               std::to_string(corrected).c_str()));
  if (remapped > 0) parts.push_back(formatText(tr("cli.rma.remapped"), std::to_string(remapped).c_str()));
  if (parts.empty()) return std::nullopt;
  return "    - [" + std::string(tr("cli.rma.kind.corrected")) + "] " +
         formatText(tr("cli.rma.not_graded"), joinWith(parts, "; ").c_str());
}

std::vector<std::string> formatRmaSignsOf(const StoredCard& card, const nlohmann::json& gpu) {
  const StoredRas& ras = card.ras;
  std::vector<std::string> read = ras.read, unreadable;
  for (const StoredRasCell& u : ras.unread) unreadable.push_back(u.cell + " (" + spaced(u.status) + ")");
  const std::string& log = ras.log;
  if (log == "collected")
    read.push_back(tr("cli.rma.driver_log"));
  else if (!log.empty() && log != "not_supported")
    unreadable.push_back(formatText(tr("cli.rma.driver_log_state"), spaced(log).c_str()));

  RmaSignCollector c{arrayMember(objectMember(gpu, "rma"), "findings"), {}, {}, {}};
  for (const StoredFinding& f : card.findings) collectRmaSign(c, f, false);
  for (const StoredFinding& o : card.observations) collectRmaSign(c, o, true);
  if (auto ecc = eccCountersLine(gpu)) c.trailing.push_back(*ecc);

  const std::string head = "  " + padToColumns(tr("cli.rma.label"), 11) + " ";
  std::vector<std::string> lines;
  if (!c.signs.empty()) {
    lines.push_back(head + tr("cli.rma.found"));
    lines.insert(lines.end(), c.signs.begin(), c.signs.end());
    for (const std::string& u : unreadable) lines.push_back("    - [" + std::string(tr("cli.rma.kind.not_readable")) + "] " + u);
    lines.insert(lines.end(), c.trailing.begin(), c.trailing.end());
    return lines;
  }
  const std::string& flags = ras.flags;
  std::string status;
  if (flags == "read") {
    status = formatText(tr("cli.rma.none_found_read"), joinWith(read, ", ").c_str());
  } else if (flags == "partly_unread" && read.empty()) {
    lines.push_back(head + formatText(tr("cli.rma.could_not_read"), joinWith(unreadable, ", ").c_str()));
    lines.insert(lines.end(), c.trailing.begin(), c.trailing.end());
    return lines;
  } else if (flags == "partly_unread") {
    status = formatText(tr("cli.rma.none_found_in"), joinWith(read, ", ").c_str());
  } else if (flags == "none_kept") {
    status = tr("cli.rma.not_kept");
    if (!read.empty()) status += formatText(tr("cli.rma.read_also"), joinWith(read, ", ").c_str());
  } else {
    const Vendor v = parseVendor(stringMember(gpu, "vendor"));
    status = v == kNoVendor ? tr("cli.rma.no_reader") : formatText(tr("cli.rma.no_reader_on"), vendorWord(v));
    if (!read.empty()) status = formatText(tr("cli.rma.found_in_then"), joinWith(read, ", ").c_str(), status.c_str());
  }
  if (!unreadable.empty()) status += formatText(tr("cli.rma.not_readable_also"), joinWith(unreadable, ", ").c_str());
  lines.push_back(head + status);
  lines.insert(lines.end(), c.trailing.begin(), c.trailing.end());
  return lines;
}

}  // namespace xk
