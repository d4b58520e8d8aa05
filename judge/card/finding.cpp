/*
 * Builds the findings and observations of one card, keeps them free of repeats, and turns them
 * into JSON. A finding starts in makeFinding, may gain an entry, module, stage and args, and is
 * then handed to addFinding or addObservation, which keep the first of two same findings. Args
 * must therefore be complete before the add, because a later same finding is dropped whole and not
 * merged. The JSON writers at the end only read, and mostly leave unset fields out instead of
 * writing them empty.
 */
#include "judge/card/finding.h"

#include <cmath>
#include <map>

namespace xk {

using nlohmann::json;

Finding makeFinding(std::string code, std::string effect, std::string reason_class, std::string source) {
  Finding f;
  f.code = std::move(code);
  f.effect = std::move(effect);
  f.reason_class = std::move(reason_class);
  f.source = std::move(source);
  return f;
}

// Takes the finding by value, so a caller passing an lvalue keeps its original unchanged. The
// entry is stored as a bare pointer and must outlive the finding.
Finding withModuleAndStage(Finding finding, const json* entry, std::string module, std::string stage) {
  finding.entry = entry;
  finding.module = std::move(module);
  finding.stage = std::move(stage);
  return finding;
}

void setStepArg(Finding& finding, std::string step) {
  // The copy into args comes first because the next line moves the string away; swapped, args
  // could hold an emptied text.
  finding.args["step"] = step;
  finding.words.step = std::move(step);
}

void setWhyArg(Finding& finding, std::string why) {
  finding.args["why"] = why;
  finding.words.why = std::move(why);
}

void setFlagArg(Finding& finding, std::string flag) {
  finding.args["flag"] = flag;
  finding.words.flag = std::move(flag);
}

void setTableFormArg(Finding& finding) {
  finding.args["form"] = "table";
  finding.words.table_form = true;
}

// The entry is compared by address, so two equal entries at different places count as different,
// while two card-wide findings (null entry) with one code are the same.
bool sameFinding(const Finding& a, const Finding& b) { return a.code == b.code && a.entry == b.entry; }

namespace {

// Effect, source and args take no part in the comparison: a second finding with the same code and
// entry is dropped even if its effect is graver.
void addUnlessListed(std::vector<Finding>& list, Finding finding) {
  for (const Finding& listed : list) {
    if (sameFinding(listed, finding)) return;
  }
  list.push_back(std::move(finding));
}

}  // namespace

void addFinding(CardFindings& card, Finding finding) { addUnlessListed(card.findings, std::move(finding)); }

// Observations are checked only against observations, so one code may stand in both lists.
void addObservation(CardFindings& card, Finding finding) { addUnlessListed(card.observations, std::move(finding)); }

void setFiniteArg(json& args, const std::string& key, double x) {
  // NaN and infinity have no JSON form. Skipping them leaves the key absent, or keeps the value it
  // already had.
  if (std::isfinite(x)) args[key] = x;
}

const char* argKey(ArgNumber number) {
  switch (number) {
    case ArgNumber::n:
      return "n";
    case ArgNumber::limit:
      return "limit";
    case ArgNumber::code:
      return "code";
    case ArgNumber::share:
      return "share";
    case ArgNumber::fan_pct:
      return "fan_pct";
    case ArgNumber::peak_c:
      return "peak_c";
    case ArgNumber::slowdown_c:
      return "slowdown_c";
    case ArgNumber::at_idle:
      return "at_idle";
    case ArgNumber::brake_share:
      return "brake_share";
    case ArgNumber::clock_mhz:
      return "clock_mhz";
    case ArgNumber::max_mhz:
      return "max_mhz";
    case ArgNumber::pct:
      return "pct";
    case ArgNumber::cap_w:
      return "cap_w";
    case ArgNumber::default_w:
      return "default_w";
    case ArgNumber::deadline_s:
      return "deadline_s";
    case ArgNumber::soak_s:
      return "soak_s";
    case ArgNumber::profile_s:
      return "profile_s";
    case ArgNumber::median_w:
      return "median_w";
    case ArgNumber::limit_w:
      return "limit_w";
    case ArgNumber::rejected:
      return "rejected";
    case ArgNumber::total_est:
      return "total_est";
    case ArgNumber::x15_w:
      return "x15_w";
    case ArgNumber::cap_share:
      return "cap_share";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "";
}

void setFiniteArg(json& args, ArgNumber number, double x) { setFiniteArg(args, std::string(argKey(number)), x); }

std::optional<double> finiteNumberAt(const json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  // Integers pass is_number and are converted to double; booleans and numeric strings do not, and
  // give no value.
  const auto it = value.find(key);
  if (it == value.end() || !it->is_number()) return std::nullopt;
  const double d = it->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

int outcomeRank(std::string_view word) {
  if (word == "fault") return 4;
  if (word == "anomaly") return 3;
  if (word == "not_tested") return 2;
  if (word == "incomplete") return 1;
  return 0;
}

bool sourceHasPrefix(std::string_view source, std::string_view prefix) {
  return source.size() >= prefix.size() && source.substr(0, prefix.size()) == prefix;
}

std::string routeOfSource(std::string_view source) {
  // 6 is the length of "route:", so "route:crash" gives "crash" and a bare "route:" gives an empty
  // text.
  if (sourceHasPrefix(source, "route:")) return std::string(source.substr(6));
  if (sourceHasPrefix(source, "marker:")) return "not_certifiable";
  if (sourceHasPrefix(source, "worker:")) return "crash";
  if (sourceHasPrefix(source, "ras:")) return "rma_firmware";
  return {};
}

bool isEmptyJsonValue(const json& value) {
  return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

json findingToJson(const Finding& f) {
  json out = {{"code", f.code}, {"effect", f.effect}, {"source", f.source}};
  if (!f.reason_class.empty()) out["reason_class"] = f.reason_class;
  if (f.effect == "anomaly") out["capped"] = "f1";
  if (!f.module.empty()) out["module"] = f.module;
  if (!f.stage.empty()) out["stage"] = f.stage;
  if (!isEmptyJsonValue(f.args)) out["args"] = f.args;
  return out;
}

json candidatesToJson(const std::vector<CandidateEntry>& candidates) {
  json out = json::array();
  std::map<std::string, int> ranks;
  for (const CandidateEntry& c : candidates) {
    // A source not seen before starts at 0 in the map and is raised before use. Sources a, b, a
    // get ranks 1, 1, 2, and the output keeps the input order.
    json item = {{"rank", ++ranks[c.source]}, {"source", c.source}};
    if (!c.class_name.empty()) item["class"] = c.class_name;
    if (!c.subject.empty()) item["subject"] = c.subject;
    out.push_back(std::move(item));
  }
  return out;
}

json rasReadStatusToJson(const RasReadStatus& ras) {
  // Starting from an explicit array makes a card with nothing unread write [] and not null.
  json unread = json::array();
  for (const RasCellState& u : ras.unread) unread.push_back({{"cell", u.cell}, {"status", u.status}});
  return {{"read", ras.read}, {"unread", std::move(unread)}, {"absent", ras.absent},
          {"flags", ras.flags}, {"log", ras.log},             {"live", ras.live}};
}

}  // namespace xk
