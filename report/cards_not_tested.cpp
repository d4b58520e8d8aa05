/*
 * Words the cards a run left out as one line, for the console or the desktop, and reads the list
 * of such cards back from a run document. Both line builders join the model names, take their
 * format from the text table and measure the result with snprintf before writing it. The reader
 * keeps entries with a known vendor and at least one name, so each can go straight to either
 * builder.
 */
#include "report/cards_not_tested.h"

#include <cstdio>

#include "core/texts.h"
#include "core/vendor.h"
#include "judge/run/run_readers.h"
#include "report/console_layout.h"

namespace xk {

using nlohmann::json;

std::string cardsNotTestedLine(const CardsNotTested& cards) {
  const std::string models = joinWith(cards.models, ", ");
  const char* format = tr("cli.collect.cards_not_tested");
  const int count = static_cast<int>(cards.models.size());
  const char* option = cards.vendor == Vendor::AMD ? "amd" : "nvidia";
  // The translated format must take its values in this order: count, vendor, models, option.
  const int n = std::snprintf(nullptr, 0, format, count, vendorName(cards.vendor), models.c_str(), option);
  if (n <= 0) return {};
  // One byte more than the text, because snprintf also writes a closing NUL; the later resize
  // drops it.
  std::string line(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(line.data(), line.size(), format, count, vendorName(cards.vendor), models.c_str(), option);
  line.resize(static_cast<size_t>(n));
  return line;
}

std::string cardsNotPickedLine(const CardsNotTested& cards) {
  const std::string models = joinWith(cards.models, ", ");
  const char* format = tr("gui.result.cards_not_tested");
  const int count = static_cast<int>(cards.models.size());
  const int n = std::snprintf(nullptr, 0, format, count, vendorName(cards.vendor), models.c_str());
  if (n <= 0) return {};
  std::string line(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(line.data(), line.size(), format, count, vendorName(cards.vendor), models.c_str());
  line.resize(static_cast<size_t>(n));
  return line;
}

std::vector<CardsNotTested> cardsNotTestedOf(const json& document) {
  std::vector<CardsNotTested> out;
  for (const json& entry : arrayMember(objectMember(document, "host"), "cards_not_tested")) {
    if (out.size() >= kMaxVendorsNotTested) break;
    CardsNotTested cards;
    cards.vendor = parseVendor(stringMember(entry, "vendor"));
    // A skipped entry uses up none of the kMaxVendorsNotTested places, since the limit counts kept
    // entries.
    if (cards.vendor == kNoVendor) continue;
    for (const json& model : arrayMember(entry, "models")) {
      if (cards.models.size() >= kMaxModelsNotTested) break;
      if (model.is_string() && !model.get_ref<const std::string&>().empty()) cards.models.push_back(model.get<std::string>());
    }
    if (!cards.models.empty()) out.push_back(std::move(cards));
  }
  return out;
}

}  // namespace xk
