// judge_fixture: what the assessment engine makes of a run document, for fixtures and by hand.
//
//   judge_fixture FILE                 the assessment block; exits with the exit class of the
//                                      document carrying it
//   judge_fixture --breakdown FILE     cards, steps (with raised markers and check-proof picks),
//                                      run facts, voids and per-card views
//   judge_fixture --facts FILE         the judge facts the fault classes test
//   judge_fixture --explain FILE       the run's repair judgement: disposition, rationale and its
//                                      key, confidence, stop reason, components, candidates and
//                                      outranked classes
//   judge_fixture --evidence N FILE    card N's evidence, and what each route action (and fallback),
//                                      the burn-in rules and the power promotions add to a fresh
//                                      card record
//   judge_fixture --ras N FILE         card N's RAS monitor findings, flag and cell read status
//   judge_fixture --tldr FILE          each card's summary clauses and their English lines, and the
//                                      box's
//   judge_fixture --check FILE EXPECTED
//                                      every member of EXPECTED names a mode ("assessment",
//                                      "exit_class", "breakdown", ...) and holds what that mode
//                                      must print; objects match when every expected member
//                                      matches, arrays element by element, scalars exactly
//
// FILE is a run document as JSON (or CBOR). Not installed; no command of the program.
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bounded_json.h"
#include "core/metric_value.h"
#include "core/vendor.h"
#include "judge/assessment.h"
#include "judge/card/burnin_rules.h"
#include "judge/card/card_evidence.h"
#include "judge/card/promotion_rules.h"
#include "judge/card/ras_monitor.h"
#include "judge/card/route_actions.h"
#include "judge/catalogs/check_proof.h"
#include "judge/catalogs/marker_table.h"
#include "judge/exit_class.h"
#include "judge/run/fault_explanation.h"
#include "judge/run/judge_facts.h"
#include "judge/run/run_breakdown.h"
#include "judge/run/run_readers.h"
#include "records/cbor_document.h"
#include "report/tldr_render.h"

namespace {

using nlohmann::json;
using namespace xk;

// Through the program's own bounded readers, so that a damaged or crafted file ends here as it ends
// in the program: a JSON text, else one CBOR item and nothing after it.
bool readDocument(const std::string& path, json& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string bytes;
  char chunk[65536];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.append(chunk, static_cast<size_t>(in.gcount()));
    if (bytes.size() > kMaxDocumentBytes) return false;
  }
  out = parseJsonBounded(bytes);
  if (!out.is_discarded()) return true;
  const std::string text = loadRunJson(path);
  out = text.empty() ? json(json::value_t::discarded) : parseJsonBounded(text);
  return !out.is_discarded();
}

// Printed text never stops at a string that is not valid UTF-8.
std::string printable(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

json setJson(const std::set<int32_t>& values) { return json(std::vector<int32_t>(values.begin(), values.end())); }

json factsJson(const RunFacts& f) {
  json out = {{"cards", f.cards},
              {"single", f.single},
              {"verdict", f.verdict},
              {"injection_seen", f.injection_seen},
              {"driver_reset_signalled", f.driver_reset_signalled},
              {"capability_only", f.capability_only},
              {"nothing_ran", f.nothing_ran},
              {"nccl_ran", f.nccl_ran},
              {"in_container", f.in_container},
              {"in_progress", f.in_progress},
              {"any_worker_trouble", f.any_worker_trouble},
              {"worker_interrupted", f.worker_interrupted},
              {"any_entry_failed", f.any_entry_failed},
              {"measuring_command", f.measuring_command},
              {"loaded_gpus", setJson(f.loaded_gpus)},
              {"gpus_with_entries", setJson(f.gpus_with_entries)},
              {"load_mode", loadModeName(f.load_mode)},
              {"soak_overridden", f.soak_overridden}};
  if (f.soak_seconds) out["soak_seconds"] = *f.soak_seconds;
  if (f.profile_seconds) out["profile_seconds"] = *f.profile_seconds;
  return out;
}

json voidJson(const VoidRecord& v) {
  return {{"code", v.code},     {"scope", voidScopeName(v.scope)},
          {"claim", loadClaimName(v.claim)},   {"module", v.module},
          {"stage", v.stage},   {"entry_ordinal", v.entry_ordinal},
          {"driver_reset_here", v.driver_reset_here}};
}

// The card's vendor as its "gpus" element names it, else the run's.
Vendor vendorOf(const json& document, int32_t gpu) {
  const json& gpus = arrayMember(document, "gpus");
  for (std::size_t j = 0; j < gpus.size(); ++j) {
    if (gpus[j].is_object() && jsonIntOr(gpus[j], "index", static_cast<int>(j)) == gpu && hasMember(gpus[j], "vendor")) {
      return parseVendor(stringMember(gpus[j], "vendor"));
    }
  }
  return parseVendor(stringMember(objectMember(document, "host"), "vendor"));
}

json breakdownJson(const json& document) {
  if (!document.is_object()) return nullptr;
  const RunBreakdown b = breakDownRun(document);
  const ProofTables tables = defaultProofTables();
  json steps = json::array();
  for (const StepEntry& s : b.steps) {
    json markers = json::array();
    for (const MarkerRule& row : markerTable()) {
      if (markerRaised(row, objectMember(*s.entry, "metrics"))) markers.push_back(row.flag);
    }
    const Vendor vendor = vendorOf(document, s.gpu);
    const CheckProofRow* row = pickProofRow(s.module, *s.read, tables, vendor);
    steps.push_back({{"ordinal", s.ordinal},
                     {"module_ordinal", s.module_ordinal},
                     {"module", s.module},
                     {"stage", s.stage},
                     {"gpu", s.gpu},
                     {"markers", std::move(markers)},
                     {"proof",
                      {{"row", row != nullptr ? json(row->id) : json(nullptr)},
                       {"fires", row != nullptr && proofRowFires(*row, *s.read)},
                       {"covers_vendor", proofCoversVendor(row, vendor)},
                       {"exact_proof", exactProofHolds(row, *s.read, vendor, tables)}}}});
  }
  json by_gpu = json::object();
  for (const auto& [gpu, records] : b.voids.voids_by_gpu) {
    json list = json::array();
    for (const VoidRecord& v : records) list.push_back(voidJson(v));
    by_gpu[std::to_string(gpu)] = std::move(list);
  }
  return {{"cards", b.cards},
          {"single", b.single},
          {"steps", std::move(steps)},
          {"facts", factsJson(b.facts)},
          {"voids",
           {{"voids_by_gpu", std::move(by_gpu)},
            {"voided_rows", setJson(b.voids.voided_rows)},
            {"voided_gpus", setJson(b.voids.voided_gpus)}}},
          {"views", b.views}};
}

// What one rule added to a fresh card record.
json addedJson(const CardFindings& card) {
  json findings = json::array(), observations = json::array();
  for (const Finding& f : card.findings) {
    json item = findingToJson(f);
    if (!f.components.empty()) item["components"] = f.components;
    findings.push_back(std::move(item));
  }
  for (const Finding& f : card.observations) observations.push_back(findingToJson(f));
  return {{"findings", std::move(findings)},
          {"observations", std::move(observations)},
          {"candidates", candidatesToJson(card.candidates)}};
}

template <typename Fn>
json added(Fn&& rule) {
  CardFindings card;
  rule(card);
  return addedJson(card);
}

// Each card's evidence, keyed by its GPU index, with `per_card` of it.
json perCard(const json& document, const std::function<json(const CardEvidence&, const RunFacts&)>& per_card) {
  if (!document.is_object()) return nullptr;
  const RunBreakdown b = breakDownRun(document);
  const ProofTables tables = defaultProofTables();
  json out = json::object();
  for (std::size_t i = 0; i < b.cards.size(); ++i) {
    const CardEvidence ev = gatherCardEvidence(b.card_runs[i], b.cards[i], b.facts, tables);
    out[std::to_string(b.cards[i])] = per_card(ev, b.facts);
  }
  return out;
}

json evidenceJson(const json& document) {
  return perCard(document, [](const CardEvidence& ev, const RunFacts& facts) {
    json routes = json::object();
    for (const RouteActions& r : routeActionTable()) {
      json item = json::object();
      if (r.action) item["action"] = added([&](CardFindings& c) { r.action(ev, facts, c); });
      if (r.fallback) item["fallback"] = added([&](CardFindings& c) { r.fallback(ev, facts, c); });
      routes[r.name] = std::move(item);
    }
    static const json kNone;
    const std::vector<PromotionRow> rows =
        ev.burnin_entry != nullptr
            ? evaluatePowerRows(*ev.burnin_entry, ev.inventory_entry ? *ev.inventory_entry : kNone, false, std::nullopt)
            : std::vector<PromotionRow>{};
    return json{{"evidence", cardEvidenceJson(ev)},
                {"routes", std::move(routes)},
                {"thermal_slowdown", added([&](CardFindings& c) { addThermalSlowdownFinding(ev, c); })},
                {"power_window", added([&](CardFindings& c) { powerWindowRule(ev, c); })},
                {"power_rows", promotionRowsToJson(rows)},
                {"promotions", added([&](CardFindings& c) { applyPromotions(rows, facts, c); })}};
  });
}

json rasJson(const json& document) {
  return perCard(document, [](const CardEvidence& ev, const RunFacts&) {
    CardFindings card;
    const bool flag = rasMonitor(ev, card);
    json out = addedJson(card);
    out["ras_flag"] = flag;
    out["ras"] = cellReadStatus(ev);
    return out;
  });
}

// Clauses with their English lines: {"tldr": [...], "english": ["line", ...]}.
json renderedJson(const json& clauses) {
  json lines = json::array();
  for (const TldrLine& line : renderTldr(clauses)) lines.push_back(line.text);
  return {{"tldr", clauses}, {"english", std::move(lines)}};
}

// Each card's summary by GPU index, and the box's as "box" when it has one.
json tldrJson(const json& document) {
  const json assessment = buildAssessment(document);
  json out = json::object();
  for (const json& card : arrayMember(assessment, "cards"))
    out[std::to_string(jsonIntOr(card, "gpu_index", -1))] = renderedJson(card.value("tldr", json()));
  const json& box = objectMember(assessment, "box");
  if (box.contains("tldr")) out["box"] = renderedJson(box["tldr"]);
  return out;
}

int exitClassWithBlock(const json& document) {
  json stored = document;
  if (stored.is_object()) stored["assessment"] = buildAssessment(document);
  return exitClassCode(stored);
}

struct Mode {
  const char* name;
  std::function<json(const json&)> print;
};

const std::vector<Mode>& modes() {
  static const std::vector<Mode> kModes = {
      {"assessment", [](const json& d) { return buildAssessment(d); }},
      {"exit_class", [](const json& d) { return json(exitClassWithBlock(d)); }},
      {"breakdown", breakdownJson},
      {"facts", [](const json& d) { return d.is_object() ? judgeFactsJson(deriveFaultClass(d)) : json(nullptr); }},
      {"explain", [](const json& d) { return summaryJson(explainRun(d)); }},
      {"evidence", evidenceJson},
      {"ras", rasJson},
      {"tldr", tldrJson},
  };
  return kModes;
}

const Mode* findMode(const std::string& name) {
  for (const Mode& m : modes()) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

// Every place where actual does not hold what expected states, as "path: expected X, got Y".
void compare(const json& expected, const json& actual, const std::string& path, std::vector<std::string>& out) {
  const auto differ = [&] {
    out.push_back(path + ": expected " + expected.dump(-1, ' ', false, json::error_handler_t::replace) + ", got " +
                  actual.dump(-1, ' ', false, json::error_handler_t::replace));
  };
  if (expected.is_object()) {
    if (!actual.is_object()) return differ();
    for (const auto& [key, value] : expected.items()) {
      const auto it = actual.find(key);
      if (it == actual.end()) {
        out.push_back(path + "/" + key + ": missing, expected " + value.dump(-1, ' ', false, json::error_handler_t::replace));
      } else {
        compare(value, *it, path + "/" + key, out);
      }
    }
  } else if (expected.is_array()) {
    if (!actual.is_array() || actual.size() != expected.size()) return differ();
    for (std::size_t i = 0; i < expected.size(); ++i) compare(expected[i], actual[i], path + "/" + std::to_string(i), out);
  } else if (expected.is_number() && actual.is_number()) {
    if (expected.get<double>() != actual.get<double>()) differ();
  } else if (expected != actual) {
    differ();
  }
}

int check(const json& document, const std::string& expected_path) {
  json expected;
  if (!readDocument(expected_path, expected) || !expected.is_object()) {
    std::fprintf(stderr, "error: cannot read expectations %s\n", expected_path.c_str());
    return 3;
  }
  std::vector<std::string> failures;
  for (const auto& [name, want] : expected.items()) {
    const Mode* mode = findMode(name);
    if (mode == nullptr) {
      failures.push_back(name + ": no such mode");
      continue;
    }
    compare(want, mode->print(document), name, failures);
  }
  for (const std::string& f : failures) std::fprintf(stderr, "%s\n", f.c_str());
  return failures.empty() ? 0 : 1;
}

}  // namespace

bool takesCard(const std::string& mode) { return mode == "evidence" || mode == "ras"; }

int run(int argc, char** argv);

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 3;
  }
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string mode, card;
  if (!args.empty() && args[0].rfind("--", 0) == 0) {
    mode = args[0].substr(2);
    args.erase(args.begin());
  }
  if (takesCard(mode) && !args.empty()) {
    card = args[0];
    args.erase(args.begin());
  }
  if (args.empty() || (mode == "check" && args.size() != 2) || (mode != "check" && args.size() != 1) ||
      (!mode.empty() && mode != "check" && findMode(mode) == nullptr) || (takesCard(mode) && card.empty())) {
    std::fprintf(stderr,
                 "usage: judge_fixture [--breakdown | --facts | --explain | --tldr] FILE | judge_fixture --evidence N FILE | "
                 "judge_fixture --ras N FILE | judge_fixture --check FILE EXPECTED\n");
    return 3;
  }
  json document;
  if (!readDocument(args[0], document)) {
    std::fprintf(stderr, "error: cannot read run document %s\n", args[0].c_str());
    return 3;
  }
  if (mode == "check") return check(document, args[1]);
  if (mode.empty()) {
    std::cout << printable(buildAssessment(document)) << "\n";
    return exitClassWithBlock(document);
  }
  json printed = findMode(mode)->print(document);
  if (takesCard(mode)) {
    if (!printed.is_object() || !printed.contains(card)) {
      std::fprintf(stderr, "error: the run document has no card %s\n", card.c_str());
      return 3;
    }
    printed = printed[card];
  }
  std::cout << printable(printed) << "\n";
  return 0;
}
