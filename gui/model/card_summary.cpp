/*
 * Turns a card's record, host facts, conformance result, idle sample and run labels into the
 * finished rows and texts of a CardSummary. buildCardSummary fills it from top to bottom: names,
 * fact rows, live readings, profile choices, then the fault notice. Small row helpers decide how a
 * value or its absence is shown, so an unread fact usually stays visible as a marked row instead
 * of vanishing. Wording comes from the text table at the time of the call, so a summary has to be
 * rebuilt after a language change.
 */
#include "gui/model/card_summary.h"

#include "core/texts.h"
#include "hal/telemetry/host_info.h"
#include "hal/inventory/inventory.h"
#include "report/inventory_printout.h"

#include <algorithm>
#include <cstdio>

namespace xk::gui {
namespace {

// Indexed by the numeric value of Profile, so the order must follow that enum and a new profile
// needs an entry here.
const char* const kDescriptionKeys[4] = {"gui.ready.p_stress", "gui.ready.p_diag", "gui.ready.p_endur",
                                         "gui.ready.p_custom"};

// The separator appears between two non-empty parts, so callers can chain optional pieces without
// stray dots or commas.
std::string joined(const std::string& a, const std::string& sep, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + sep + b;
}

SummaryRow valueRow(std::string label, std::string value, std::string note = {}) {
  SummaryRow row;
  row.label = std::move(label);
  row.value = std::move(value);
  row.note = std::move(note);
  return row;
}

void addRow(std::vector<SummaryRow>& rows, const char* key, const std::string& value) {
  if (value.empty()) {
    rows.push_back(notReadRow(tr(key)));
  } else {
    rows.push_back(valueRow(tr(key), value));
  }
}

}  // namespace

// The format must take exactly one double. Results beyond 63 characters are cut, which suits short
// numbers with a unit but not free text.
std::string formatValue(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

SummaryRow notReadRow(const std::string& label) {
  SummaryRow row;
  row.label = label;
  row.note = tr("gui.result.not_read");
  row.missing = true;
  return row;
}

// Empty labels add nothing to the joined text, so a list of blank labels still falls through to
// the specimen and then the note.
std::string faultLabelText(const RunLabels& labels) {
  std::string text;
  for (const std::string& label : labels.fault_labels) text = joined(text, ", ", label);
  if (text.empty()) text = labels.specimen_id;
  if (text.empty()) text = labels.note;
  return text;
}

// The chart points in power_points are not filled here and stay empty in the returned summary.
CardSummary buildCardSummary(const GpuInfo& card, const HostInfo& host, const CardSpec& spec,
                             const CardConformance& conformance, const IdleSample& sample, Profile selected,
                             const RunLabels& labels) {
  const DeviceProps& p = card.ctx.props;
  CardSummary s;
  s.vendor = static_cast<int32_t>(p.vendor);
  s.name = cardDisplayName(p);
  s.subtitle = cardSubtitle(p, spec);

  addRow(s.spec_rows, "spec.arch", joined(p.die, " \xC2\xB7 ", p.arch));
  std::string vram = memoryText(spec);
  // Size and bus width are independent: either one alone still makes a value, and the row reads as
  // missing when both are absent.
  if (spec.bus_width_bits > 0) vram = joined(vram, " \xC2\xB7 ", formatValue(tr("pdf.unit.bits"), spec.bus_width_bits));
  addRow(s.spec_rows, "spec.vram", vram);
  std::string board = p.board_subvendor;
  // The prefix changes with the board name so that a lone VBIOS version does not begin with a
  // separator.
  if (!p.vbios_version.empty()) board += (board.empty() ? "VBIOS " : " \xC2\xB7 VBIOS ") + p.vbios_version;
  addRow(s.spec_rows, "spec.board", board);
  // Unlike the facts around it, an empty driver version drops the row instead of marking it as not
  // read.
  if (!host.driver_version.empty()) s.spec_rows.push_back(valueRow(tr("spec.driver"), host.driver_version));
  addRow(s.spec_rows, "spec.serial", p.serial);
  // A card that was not checked gets no fingerprint row, which is different from one checked
  // without a comparison: that falls to the default case.
  if (conformance.conformance != Conformance::not_checked) {
    SummaryRow row = valueRow(tr("spec.fingerprint"), "");
    switch (conformance.conformance) {
      case Conformance::matches: row.value = tr("spec.fp_authentic"); break;
      case Conformance::differs: row.value = tr("spec.fp_suspect"); break;
      // A capped verdict softens a contradiction to the same wording as a mere difference and
      // raises no alarm.
      case Conformance::contradicts:
        row.value = tr(conformance.verdict_capped ? "spec.fp_suspect" : "spec.fp_mismatch");
        row.alarm = !conformance.verdict_capped;
        break;
      default: row.value = tr("spec.fp_not_compared"); break;
    }
    s.spec_rows.push_back(row);
  }

  std::vector<SummaryRow>& live = s.reading_rows;
  // A card attached by NVLink-C2C shows that link in place of PCIe. Without it and without a PCIe
  // health record there is no link row.
  if (p.vendor == Vendor::NVIDIA && attachedByNvlinkC2c(p)) {
    live.push_back(valueRow(tr("spec.host_link"), "NVLink-C2C"));
  } else if (card.health.pcie) {
    const std::string link = formatPcieLink(*card.health.pcie, "", "");
    live.push_back(link.empty() ? notReadRow("PCIe") : valueRow("PCIe", link));
  }
  if (sample.has_edge) {
    live.push_back(valueRow(tr("telemetry.temp"), formatValue(tr("gui.ready.celsius"), sample.edge_c), tr("gui.ready.idle")));
  } else {
    live.push_back(notReadRow(tr("telemetry.temp")));
  }
  if (sample.has_power) {
    live.push_back(valueRow(tr("telemetry.power"), formatValue(tr("pdf.unit.watts"), sample.power_w), tr("gui.ready.idle")));
  } else {
    live.push_back(notReadRow(tr("telemetry.power")));
  }
  if (sample.has_fan) {
    live.push_back(valueRow(tr("gui.ready.fan"), formatValue(tr("gui.result.rpm"), sample.fan)));
  } else {
    live.push_back(notReadRow(tr("gui.ready.fan")));
  }
  // The core clock is optional and simply omitted when unread, while temperature, power and fan
  // above leave a not-read row.
  if (sample.has_core_mhz) {
    const char* clock = card.ctx.props.vendor == Vendor::AMD ? "telemetry.clock_cu" : "telemetry.clock";
    live.push_back(valueRow(tr(clock), formatValue(tr("pdf.unit.mhz"), sample.core_mhz)));
  }
  // Set in one pass once the list is complete, so not-read rows carry both live and missing.
  for (SummaryRow& row : live) row.live = true;

  for (const ProfileRow& row : profileRows()) {
    ProfileChoice choice;
    choice.id = row.id;
    choice.label = tr(row.label_key);
    choice.description = tr(kDescriptionKeys[static_cast<size_t>(row.id)]);
    if (row.id == Profile::Diagnostic) choice.tag = tr("gui.ready.default_tag");
    choice.selected = row.id == selected;
    s.profiles.push_back(choice);
  }

  if (!labels.specimen_id.empty() || !labels.fault_labels.empty() || !labels.note.empty()) {
    const std::string text = faultLabelText(labels);
    // The label text can be of any length, so the first call measures and the second writes. The
    // extra byte holds the terminating zero and is cut off afterwards. A formatting failure
    // returns a negative count, which becomes size 0 and an empty heading.
    const int size = std::max(0, std::snprintf(nullptr, 0, tr("gui.ready.fault_head"), text.c_str()));
    std::string head(static_cast<size_t>(size) + 1, '\0');
    std::snprintf(head.data(), head.size(), tr("gui.ready.fault_head"), text.c_str());
    head.resize(static_cast<size_t>(size));
    s.fault_head = head;
    s.fault_body = tr("gui.ready.fault_body");
    if (!labels.fault_labels.empty()) s.fault_body += std::string(" ") + tr("gui.ready.fault_filed");
  }
  return s;
}

}  // namespace xk::gui
