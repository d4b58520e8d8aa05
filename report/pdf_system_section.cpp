// "System" and "Chip": when the run was tested, the host, each card's identity, memory and resting
// readings, the host's events during the run; the published facts of the first card's silicon from
// its reference row. A row whose fact is missing is left out.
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

namespace {

// The identity and memory rows of one card, the first labelled gpu_label; a card of several heads
// its rows with its number even when its model is not known.
void cardRows(PdfLayout& layout, const json& gpu, const std::string& gpu_label, bool numbered) {
  auto row = [&](const char* key, const std::string& value) { layout.labelValue(tr(key), value, ""); };
  auto rowIfSet = [&](const char* key, const std::string& value) {
    if (!value.empty()) row(key, value);
  };
  std::string model = jsonStringOr(gpu, "model", "");
  if (model.empty() && numbered) model = "?";
  if (!model.empty()) layout.labelValue(gpu_label, model, "");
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
}

// The card's resting reading before the run, and a resting power reading it refused.
void restingRows(PdfLayout& layout, const json& gpu) {
  const json& idle = objectMember(gpu, "idle");
  std::string resting;
  if (const json* temp = numberMember(idle, "temp_c")) resting = trFormat("pdf.unit.celsius", temp->get<double>());
  if (const json* power = numberMember(idle, "power_w")) {
    const std::string watts = trFormat("pdf.unit.watts", power->get<double>());
    resting = resting.empty() ? watts : resting + "  (" + watts + ")";
  }
  if (!resting.empty()) layout.labelValue(tr("pdf.sys.idle"), resting, "");
  if (const json* refused = numberMember(idle, "power_rejected_w")) {
    const std::string reason = jsonStringOr(idle, "power_rejected_reason", "");
    const json* limit = numberMember(idle, "power_limit_w");
    const std::string note =
        reason == "over_cap" && limit != nullptr ? trFormat("pdf.sys.idle_over_cap", limit->get<double>()) : reason;
    layout.labelValue(tr("pdf.sys.idle_rejected"), trFormat("pdf.unit.watts", refused->get<double>()), note);
  }
}

void ambientRow(PdfLayout& layout, const json& host) {
  if (const json* ambient = numberMember(host, "ambient_c")) {
    std::string value = trFormat("pdf.unit.celsius", ambient->get<double>());
    const std::string source = jsonStringOr(host, "ambient_source", "");
    if (!source.empty()) value += "  (" + source + ")";
    layout.labelValue(tr("pdf.sys.ambient"), value, "");
  }
}

}  // namespace

void systemSection(ReportContext& context) {
  PdfLayout& layout = context.layout;
  const json& host = objectMember(context.run_document, "host");
  auto rowIfSet = [&](const char* key, const std::string& value) {
    if (!value.empty()) layout.labelValue(tr(key), value, "");
  };
  layout.setHeading(sectionTitle("system"));
  if (std::string tested = testedAt(context.run); !tested.empty()) layout.labelValue(tr("pdf.sys.tested"), tested, "");
  rowIfSet("pdf.sys.os", jsonStringOr(host, "os", ""));
  rowIfSet("pdf.sys.driver", jsonStringOr(host, "driver_version", ""));
  // One card: its rows with the room's temperature before its resting reading. Several: each card's
  // rows, its resting reading among them, headed by its number, then the room's temperature.
  const json& gpus = arrayMember(context.run_document, "gpus");
  if (gpus.size() < 2) {
    cardRows(layout, context.first_gpu, tr("pdf.sys.gpu"), false);
    ambientRow(layout, host);
    restingRows(layout, context.first_gpu);
  } else {
    for (const json& gpu : gpus) {
      if (!gpu.is_object()) continue;
      const json* index = numberMember(gpu, "index");
      cardRows(layout, gpu, "GPU " + (index != nullptr ? std::to_string(static_cast<long long>(index->get<double>())) : "?"), true);
      restingRows(layout, gpu);
    }
    ambientRow(layout, host);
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
