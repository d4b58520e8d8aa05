#include "report/run_screens.h"

#include <algorithm>
#include <cstdio>

#include "core/texts.h"

namespace xk {

namespace {

std::string statusTag(Status status) {
  const char* mark = nullptr;
  switch (status) {
    case Status::Pass: return "";
    case Status::Warning: mark = tr("cli.mark.warn"); break;
    case Status::Fail: mark = tr("cli.mark.fail"); break;
    default: mark = tr("cli.mark.na"); break;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "[%-4s]", mark);
  return buf;
}

// Columns a UTF-8 text takes: one per code point.
size_t displayWidth(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xc0) != 0x80) ++n;
  return n;
}

std::string joinWith(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string textOf(const nlohmann::json* value) { return value && value->is_string() ? value->get<std::string>() : ""; }

}  // namespace

int exitCodeForStatus(Status status) {
  switch (status) {
    case Status::Pass: return 0;
    case Status::Warning: return 1;
    case Status::Fail: return 2;
    default: return 3;
  }
}

void printAcceleratorLines(const Inventory& inventory) {
  for (const GpuInfo& card : inventory.gpus) {
    const std::string& model = card.ctx.props.model;
    std::printf("\nAccelerator: GPU %d - %s\n", card.ctx.index, model.empty() ? "(unidentified)" : model.c_str());
  }
}

std::string formatModuleStatusRows(const std::vector<ModuleResult>& modules) {
  char pass[64];
  std::snprintf(pass, sizeof pass, "[%-4s]", tr("cli.mark.pass"));
  size_t width = displayWidth(pass);
  for (const ModuleResult& m : modules) width = std::max(width, displayWidth(statusTag(m.status)));
  std::string rows;
  for (const ModuleResult& m : modules) {
    std::string tag = statusTag(m.status);
    rows += "  " + tag + std::string(width - displayWidth(tag), ' ') + "  " + m.module + "\n";
  }
  return rows;
}

std::string formatCardAssessments(const nlohmann::json& document) {
  const nlohmann::json* assessment = member(document, "assessment");
  const nlohmann::json* cards = assessment ? member(*assessment, "cards") : nullptr;
  std::string text;
  if (cards != nullptr && cards->is_array()) {
    for (const nlohmann::json& card : *cards) {
      if (!card.is_object()) continue;
      const nlohmann::json* index = member(card, "gpu_index");
      std::string outcome = textOf(member(card, "outcome"));
      std::string route = textOf(member(card, "route"));
      text += "  GPU " + std::to_string(index && index->is_number_integer() ? index->get<int64_t>() : -1) + ": " +
              (outcome.empty() ? std::string("-") : outcome);
      if (!route.empty()) text += " (" + route + ")";
      const nlohmann::json* simulated = member(card, "simulated");
      if (simulated != nullptr && simulated->is_boolean() && simulated->get<bool>()) text += tr("cli.outcome.simulated");
      text += "\n";
    }
  }
  if (text.empty()) text = std::string("  ") + tr("cli.outcome.none") + "\n";
  return text;
}

std::string formatOutcomeLines(const nlohmann::json&) { return ""; }

std::string formatResultScreen(const std::vector<ModuleResult>& modules, const nlohmann::json& document,
                               const std::vector<std::string>& not_in_build) {
  std::string text = std::string("\n==================== ") + tr("cli.result.title") + " ====================\n";
  text += formatModuleStatusRows(modules);
  text += std::string(47, '-') + "\n";
  text += formatCardAssessments(document);
  text += formatOutcomeLines(document);
  if (!not_in_build.empty()) {
    char note[2048];
    std::snprintf(note, sizeof note, tr("cli.result.not_in_build"), static_cast<int>(not_in_build.size()),
                  joinWith(not_in_build, ", ").c_str());
    text += std::string("  ") + note + "\n";
  }
  text += std::string(47, '=') + "\n";
  return text;
}

void printResultScreen(const std::vector<ModuleResult>& modules, const nlohmann::json& document,
                       const std::vector<std::string>& not_in_build) {
  std::string text = formatResultScreen(modules, document, not_in_build);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void printCardAssessments(const nlohmann::json& document) {
  std::string text = formatCardAssessments(document);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void printOutcomeLines(const nlohmann::json& document) {
  std::string text = formatOutcomeLines(document);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string formatStepReport(const ModuleResult& result) {
  std::string text;
  for (const GpuModuleResult& g : result.per_gpu) {
    text += "  GPU " + std::to_string(g.gpu_index) + ": " + statusName(g.status);
    if (g.failure) text += " -- " + std::string(failureKindName(g.failure->kind)) + ": " + g.failure->context;
    if (!g.evidence.empty()) text += "\n    " + g.evidence;
    text += "\n";
  }
  return text;
}

}  // namespace xk
