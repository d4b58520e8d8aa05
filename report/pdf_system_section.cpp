// "System" and "Chip": when the run was tested, the host, the first card's identity, memory and
// resting readings, the host's events during the run; the published facts of the first card's
// silicon from its reference row. A row whose fact is missing is left out.
#include <ctime>

#include "core/texts.h"
#include "judge/run/run_readers.h"
#include "records/host_block.h"
#include "report/pdf_report_data.h"
#include "report/pdf_sections.h"

namespace xk {

using nlohmann::json;

namespace {

const json* numberMember(const json& value, const char* key) {
  const json* member = value.is_object() && value.contains(key) ? &value[key] : nullptr;
  return member != nullptr && member->is_number() ? member : nullptr;
}

// "YYYY-MM-DD HH:MM UTC" of a run's millisecond time stamp; empty outside (1 s, year 10000) or
// when the calendar conversion refuses it.
std::string testedAt(const json& run) {
  const json* ms = numberMember(run, "generated_at_unix_ms");
  if (ms == nullptr) return {};
  const double value = ms->get<double>();
  if (!(value > 0 && value < 253402300800000.0)) return {};
  const auto seconds = static_cast<std::time_t>(value / 1000);
  std::tm utc{};
  if (seconds <= 0 || gmtime_r(&seconds, &utc) == nullptr) return {};
  char text[40];
  return std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &utc) > 0 ? std::string(text) : std::string();
}

}  // namespace

void systemSection(ReportContext& context) {
  PdfLayout& layout = context.layout;
  const json& host = objectMember(context.run_document, "host");
  const json& gpu = context.first_gpu;
  auto row = [&](const char* key, const std::string& value) { layout.labelValue(tr(key), value, ""); };
  auto rowIfSet = [&](const char* key, const std::string& value) {
    if (!value.empty()) row(key, value);
  };
  layout.setHeading(sectionTitle("system"));
  if (std::string tested = testedAt(context.run); !tested.empty()) row("pdf.sys.tested", tested);
  rowIfSet("pdf.sys.os", jsonStringOr(host, "os", ""));
  rowIfSet("pdf.sys.driver", jsonStringOr(host, "driver_version", ""));
  rowIfSet("pdf.sys.gpu", jsonStringOr(gpu, "model", ""));
  rowIfSet("pdf.sys.cc", jsonStringOr(gpu, "compute_capability", ""));
  if (const json* sms = numberMember(gpu, "sm_count")) {
    row("pdf.sys.sms", std::to_string(static_cast<long long>(sms->get<double>())));
  }
  if (const json* bits = numberMember(gpu, "mem_bus_bits")) row("pdf.sys.membus", trFormat("pdf.unit.bits", bits->get<double>()));
  if (std::string vram = jsonStringOr(gpu, "vram_type", ""); !vram.empty()) {
    const std::string source = jsonStringOr(gpu, "vram_type_source", "");
    if (!source.empty()) vram += "  (" + std::string(tr(("pdf.src." + source).c_str())) + ")";
    row("pdf.sys.vram", vram);
  }
  rowIfSet("pdf.sys.vbios", jsonStringOr(gpu, "vbios_version", ""));
  rowIfSet("pdf.sys.board", jsonStringOr(gpu, "board_subvendor", ""));
  if (const json* ambient = numberMember(host, "ambient_c")) {
    std::string value = trFormat("pdf.unit.celsius", ambient->get<double>());
    const std::string source = jsonStringOr(host, "ambient_source", "");
    if (!source.empty()) value += "  (" + source + ")";
    row("pdf.sys.ambient", value);
  }
  const json& idle = objectMember(gpu, "idle");
  std::string resting;
  if (const json* temp = numberMember(idle, "temp_c")) resting = trFormat("pdf.unit.celsius", temp->get<double>());
  if (const json* power = numberMember(idle, "power_w")) {
    const std::string watts = trFormat("pdf.unit.watts", power->get<double>());
    resting = resting.empty() ? watts : resting + "  (" + watts + ")";
  }
  rowIfSet("pdf.sys.idle", resting);
  if (const json* refused = numberMember(idle, "power_rejected_w")) {
    const std::string reason = jsonStringOr(idle, "power_rejected_reason", "");
    const json* limit = numberMember(idle, "power_limit_w");
    const std::string note =
        reason == "over_cap" && limit != nullptr ? trFormat("pdf.sys.idle_over_cap", limit->get<double>()) : reason;
    layout.labelValue(tr("pdf.sys.idle_rejected"), trFormat("pdf.unit.watts", refused->get<double>()), note);
  }
  const json& during = objectMember(objectMember(host, "os_event_log"), "during_run");
  bool first = true;
  for (const HostEventCounter& counter : kHostEventCounters) {
    const auto n = static_cast<long long>(jsonNumberOr(during, counter.key, 0));
    if (n <= 0) continue;
    std::string value = tr(counter.text_key);
    if (n > 1) value += " (" + std::to_string(n) + ")";
    layout.labelValue(first ? tr("pdf.sys.host_events") : "", value, "");
    first = false;
  }
}

void chipSection(ReportContext& context) {
  if (!context.reference_row) return;
  const ReferenceGpu& chip = *context.reference_row;
  PdfLayout& layout = context.layout;
  auto row = [&](const char* key, const std::string& value) { layout.labelValue(tr(key), value, ""); };
  layout.setHeading(sectionTitle("chip"));
  if (!chip.process.empty()) row("pdf.chip.process", chip.process);
  if (chip.die_mm2) row("pdf.chip.die", trFormat("pdf.unit.mm2", *chip.die_mm2));
  if (chip.transistors_b) row("pdf.chip.transistors", trFormat("pdf.unit.billions", *chip.transistors_b));
  if (chip.base_clock_mhz) row("pdf.chip.base_clock", trFormat("pdf.unit.mhz", *chip.base_clock_mhz));
  if (chip.tdp_w) row("pdf.chip.tdp", trFormat("pdf.unit.watts", *chip.tdp_w));
  if (!chip.released.empty()) row("pdf.chip.released", chip.released);
}

}  // namespace xk
