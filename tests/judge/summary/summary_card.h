// One card as the assessment engine hands it to the summary builders, for tests of the bodies.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/summary/summary_lines.h"
#include "report/tldr_render.h"

namespace xk::test {

using nlohmann::json;

// One card as the engine hands it to the summary: its assessment object, its view of the run
// document, its GPU record and burn-in entry.
struct Card {
  json card = json::object();
  json view = {{"modules", json::array()}};
  json gpu = {{"vendor", "NVIDIA"}, {"model", "RTX 4090"}};
  bool heat_provoked = false;
  std::string block_step;
  const json* burnin = nullptr;

  CardTldrFacts facts() const {
    CardTldrFacts f;
    f.card = &card;
    f.view = &view;
    f.inventory_entry = &gpu;
    f.burnin_entry = burnin;
    f.heat_provoked = heat_provoked;
    f.block_step = block_step;
    return f;
  }
  json tldr(const RunHeaderFacts& run = {}) const { return buildCardTldr(facts(), run); }
  std::vector<std::string> english(const RunHeaderFacts& run = {}) const {
    std::vector<std::string> lines;
    for (const TldrLine& l : renderTldr(tldr(run))) lines.push_back(l.text);
    return lines;
  }
};

inline json finding(const char* code, const char* effect, const char* source, json args = nullptr) {
  json f = {{"code", code}, {"effect", effect}, {"source", source}};
  if (!args.is_null()) f["args"] = std::move(args);
  return f;
}

inline json step(const char* module, const char* stage, json entry) {
  return {{"module", module}, {"stage", stage}, {"per_gpu", json::array({std::move(entry)})}};
}
inline json vramEntry(int mismatches) {
  return {{"status", "Fail"}, {"metrics", {{"vram_sweep_mismatches_count", mismatches}}}};
}

}  // namespace xk::test
