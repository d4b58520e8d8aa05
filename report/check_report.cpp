#include "report/check_report.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "core/texts.h"
#include "modules/module_registry.h"
#include "report/codec_report.h"
#include "report/console_layout.h"
#include "report/evidence_words.h"
#include "report/gemm_report.h"
#include "report/perf_report.h"
#include "report/pulse_graphics_reports.h"
#include "report/silicon_reports.h"
#include "report/transfer_reports.h"
#include "report/vram_report.h"

namespace xk {

const GpuInfo* cardOfIndex(const Inventory& inventory, int32_t gpu_index) {
  for (const GpuInfo& card : inventory.gpus)
    if (card.ctx.index == gpu_index) return &card;
  return nullptr;
}

std::string cardLabel(const Inventory& inventory, int32_t gpu_index) {
  const GpuInfo* card = cardOfIndex(inventory, gpu_index);
  return card == nullptr || card->ctx.props.model.empty() ? "GPU" : card->ctx.props.model;
}

void printResultHeader(const GpuModuleResult& result, const Inventory& inventory, size_t results) {
  // A machine of several cards names the card even of a step that ran on one of them alone.
  if (results > 1 || inventory.gpus.size() > 1) std::printf("GPU %d - %s\n", result.gpu_index, cardLabel(inventory, result.gpu_index).c_str());
  printErrorLine(result);
}

void printErrorLine(const GpuModuleResult& result) {
  if (!result.failure) return;
  std::printf("  ");
  std::printf(tr("check.error"), result.failure->context.c_str());
  std::printf("\n");
}

std::string columnLabel(const char* key, int32_t columns) { return padToColumns(tr(key), columns); }

void printText(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

std::string labelledLine(const char* label_key, const std::string& text) {
  // Wrapped to the console's width under the values; a line break the text holds starts a line
  // there too.
  constexpr int32_t kValueColumn = 2 + kNoteColumns + 1;
  const std::string head = "  " + columnLabel(label_key, kNoteColumns) + " ";
  std::string out;
  size_t begin = 0;
  bool first = true;
  while (begin < text.size() || first) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(begin, end - begin);
    if (!first) part.erase(0, part.find_first_not_of(' ') == std::string::npos ? part.size() : part.find_first_not_of(' '));
    const std::string lead = first ? head : std::string(kValueColumn, ' ');
    const int32_t lead_columns = first ? displayWidth(head) : kValueColumn;
    // A line that fits keeps its own spacing; only a longer one is broken at its blanks.
    if (lead_columns + displayWidth(part) <= screenWidth()) {
      out += lead + part + "\n";
    } else {
      appendHanging(out, lead, lead_columns, part, kValueColumn, screenWidth());
    }
    first = false;
    begin = end + 1;
  }
  return out;
}

void printNoteLine(const GpuModuleResult& result) {
  if (!result.evidence.empty()) printText(labelledLine("check.note", localizedEvidence(result.evidence)));
}

void printResultBlocks(const ModuleResult& result, const Inventory& inventory, void (*body)(const GpuModuleResult&)) {
  for (const GpuModuleResult& g : result.per_gpu) {
    printResultHeader(g, inventory, result.per_gpu.size());
    body(g);
    printNoteLine(g);
  }
}

int truncatedInt(double value) {
  if (!(value == value)) return 0;
  if (value >= 2147483647.0) return 2147483647;
  if (value <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(value);
}

namespace {

struct StepReport {
  StepId step;
  CheckReport report;
};

// The steps with a console report of their own.
constexpr StepReport kStepReports[] = {
    {StepId::burnin, nullptr},  // the soak's report prints on the suite callbacks' own path
    {StepId::gemm, printGemmResult},
    {StepId::perf, printPerfResult},
    {StepId::sm_check, printSmCheckResult},
    {StepId::sm_check_cold, printSmCheckResult},
    {StepId::silicon, printSiliconResult},
    {StepId::sparse, printSparseResult},
    {StepId::codec, printCodecResult},
    {StepId::bandwidth, printBandwidthResult},
    {StepId::interconnect, printInterconnectResult},
    {StepId::nccl, printNcclResult},
    {StepId::vram, printVramResult},
    {StepId::vram_cold, printVramResult},
    {StepId::pulse, printPulseResult},
    {StepId::raytrace, printRaytraceResult},
    {StepId::gfx_verify, printGraphicsVerifyResult},
};

void printNoBody(const GpuModuleResult&) {}

// Each card's header, error and note lines, for a step with no report of its own.
void printStepResult(const ModuleResult& result, const Inventory& inventory) {
  printResultBlocks(result, inventory, printNoBody);
}

}  // namespace

CheckReport checkReportFor(StepId step) {
  for (const StepReport& row : kStepReports) {
    if (row.step == step) return row.report;
  }
  return printStepResult;
}

CheckReport checkReportFor(const std::string& step) {
  const StepSpec* spec = findStepSpec(step);
  return spec == nullptr ? nullptr : checkReportFor(spec->id);
}

bool printCheckReport(const std::string& step, const ModuleResult& result, const Inventory& inventory) {
  CheckReport report = checkReportFor(step);
  if (report == nullptr) return false;
  report(result, inventory);
  return true;
}

}  // namespace xk
