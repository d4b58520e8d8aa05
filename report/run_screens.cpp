#include "report/run_screens.h"

#include <algorithm>
#include <cstdio>

#include "core/texts.h"
#include "hal/inventory/accel_gate.h"
#include "report/card_lines.h"
#include "report/cards_not_tested.h"
#include "report/console_layout.h"
#include "report/tldr_format.h"

namespace xk {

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
    std::printf("\nAccelerator: GPU %d - %s", card.ctx.index, model.empty() ? "(unidentified)" : model.c_str());
    // A card the vendor's runtime cannot use is listed, and said not to be tested, with the device
    // list that hides it when one is set.
    if (card.ctx.runtime_index == kRuntimeIndexUnusable) {
      const char* runtime = card.ctx.props.vendor == Vendor::AMD ? "HIP" : "CUDA";
      const std::vector<DeviceList> lists = setDeviceLists(card.ctx.props.vendor);
      if (!lists.empty())
        std::printf(tr("cli.accelerator.hidden"), runtime, lists.front().name.c_str(), lists.front().value.c_str());
      else
        std::printf(tr("cli.accelerator.unusable"), runtime);
    }
    std::printf("\n");
  }
  printCardsNotTested(inventory);
}

void printCardsNotTested(const Inventory& inventory) {
  for (const CardsNotTested& cards : inventory.host.cards_not_tested)
    std::printf("\n%s\n", cardsNotTestedLine(cards).c_str());
}

std::string formatModuleStatusRows(const std::vector<ModuleResult>& modules) {
  std::string pass = statusMark(Status::Pass);
  if (pass.size() < 4) pass.append(4 - pass.size(), ' ');
  int32_t width = displayWidth("[" + pass + "]");
  for (const ModuleResult& m : modules) width = std::max(width, displayWidth(statusTag(m.status)));
  std::string rows;
  for (const ModuleResult& m : modules) {
    const std::string tag = statusTag(m.status);
    rows += "  " + tag + std::string(static_cast<size_t>(width - displayWidth(tag)), ' ') + "  " + m.module + "\n";
  }
  return rows;
}

std::string formatResultScreen(const std::vector<ModuleResult>& modules, const nlohmann::json& document,
                               const std::vector<std::string>& not_in_build, bool colour, int32_t width) {
  std::string text = std::string("\n==================== ") + tr("cli.result.title") + " ====================\n";
  text += formatModuleStatusRows(modules);
  text += std::string(47, '-') + "\n";
  const std::vector<CardLine> lines = buildCardLines(document);
  text += renderCardLines(lines, colour, width);
  const std::string outcome = formatOutcomeLines(document, width);
  text += outcome;
  if (!not_in_build.empty()) {
    const bool headings = std::any_of(lines.begin(), lines.end(), [](const CardLine& l) { return l.line_no == -1; });
    if (outcome.empty() && headings) text += "\n";
    const std::string names = joinWith(not_in_build, ", ");
    const int count = static_cast<int>(not_in_build.size());
    std::string note(static_cast<size_t>(std::max(0, std::snprintf(nullptr, 0, tr("cli.result.not_in_build"), count,
                                                                    names.c_str()))),
                     '\0');
    std::snprintf(note.data(), note.size() + 1, tr("cli.result.not_in_build"), count, names.c_str());
    appendWrapped(text, note, 2, "", 0, width);
  }
  text += std::string(47, '=') + "\n";
  return text;
}

void printResultScreen(const std::vector<ModuleResult>& modules, const nlohmann::json& document,
                       const std::vector<std::string>& not_in_build) {
  const std::string text = formatResultScreen(modules, document, not_in_build, useColour(), screenWidth());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void printCardAssessments(const nlohmann::json& document) {
  const std::string text = renderCardLines(buildCardLines(document), useColour(), screenWidth());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void printOutcomeLines(const nlohmann::json& document) {
  const std::string text = formatOutcomeLines(document, screenWidth());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace xk
