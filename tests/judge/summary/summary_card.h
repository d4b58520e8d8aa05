// One card as the assessment engine hands it to the summary builders, for tests of the bodies.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/summary/summary_lines.h"
#include "report/tldr_render.h"

namespace xk::test {

using nlohmann::json;

inline std::string textOf(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A finding written as the card's entry writes it, as the engine holds it.
inline Finding typedFinding(const json& f) {
  Finding out = makeFinding(textOf(f, "code"), textOf(f, "effect"), textOf(f, "reason_class"), textOf(f, "source"));
  out.module = textOf(f, "module");
  out.stage = textOf(f, "stage");
  if (f.contains("args") && f["args"].is_object()) {
    out.args = f["args"];
    out.words = {textOf(out.args, "step"), textOf(out.args, "why"), textOf(out.args, "flag"),
                 textOf(out.args, "form") == "table"};
  }
  return out;
}

// A card written as the engine writes its element of "cards", as the engine holds it.
inline JudgedCard typedCard(const json& card) {
  JudgedCard out;
  if (!card.is_object()) return out;
  if (card.contains("gpu_index") && card["gpu_index"].is_number_integer()) out.gpu_index = card["gpu_index"];
  out.kind = textOf(card, "kind");
  if (card.contains("outcome") && card["outcome"].is_string()) out.outcome = card["outcome"];
  for (const json& c : card.value("reason_class", json::array()))
    if (c.is_string()) out.reason_classes.push_back(c);
  for (const json& f : card.value("findings", json::array())) out.findings.push_back(typedFinding(f));
  for (const json& f : card.value("observations", json::array())) out.observations.push_back(typedFinding(f));
  for (const json& c : card.value("candidates", json::array()))
    out.candidates.push_back({textOf(c, "class"), textOf(c, "subject"), textOf(c, "source")});
  const json ras = card.value("ras", json::object());
  for (const json& u : ras.value("unread", json::array())) out.ras.unread.push_back({textOf(u, "cell"), textOf(u, "status")});
  out.ras.flags = textOf(ras, "flags");
  out.ras.log = textOf(ras, "log");
  out.ras.live = textOf(ras, "live");
  return out;
}

// One card as the engine hands it to the summary: its entry of "cards" (written as the engine
// writes it, read back into the engine's typed card), its view of the run document, its GPU
// record and burn-in entry.
struct Card {
  json card = json::object();
  json view = {{"modules", json::array()}};
  json gpu = {{"vendor", "NVIDIA"}, {"model", "RTX 4090"}};
  bool heat_provoked = false;
  std::string block_step;
  const json* burnin = nullptr;
  mutable JudgedCard judged;

  CardTldrFacts facts() const {
    CardTldrFacts f;
    judged = typedCard(card);
    f.card = card.is_object() ? &judged : nullptr;
    f.view = &view;
    f.inventory_entry = &gpu;
    f.burnin_entry = burnin;
    f.heat_provoked = heat_provoked;
    f.block_step = block_step;
    return f;
  }
  json tldr(const RunHeaderFacts& run = {}) const { return clausesToJson(buildCardTldr(facts(), run)); }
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
