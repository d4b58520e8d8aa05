#include "judge/summary/clause_writers.h"

#include <cmath>
#include <cstdint>

#include "judge/card/finding.h"
#include "judge/run/run_readers.h"

namespace xk {

void addTldrClause(nlohmann::json& array, int line, TldrRow row, nlohmann::json args) {
  if (array.is_null()) array = nlohmann::json::array();
  nlohmann::json clause = {{"line", line}, {"key", rowKey(row)}};
  if (!isEmptyJsonValue(args)) clause["args"] = std::move(args);
  array.push_back(std::move(clause));
}

void putArg(ArgsBuilder& set, const char* name, std::optional<nlohmann::json> value) {
  if (!value) {
    set.complete = false;
    return;
  }
  set.object[name] = std::move(*value);
}

void putNumberArg(ArgsBuilder& set, const char* name, std::optional<double> value, const char* unit, int decimals) {
  if (!value || !isFiniteMagnitude(*value)) {
    set.complete = false;
    return;
  }
  set.object[name] = numberArg(*value, unit, decimals);
}

void addClauseOrAny(nlohmann::json& array, int line, TldrRow row, ArgsBuilder args, std::optional<TldrRow> fallback,
                    nlohmann::json fallback_args) {
  if (args.complete)
    addTldrClause(array, line, row, std::move(args.object));
  else if (fallback)
    addTldrClause(array, line, *fallback, std::move(fallback_args));
}

bool hasClauseKey(const nlohmann::json& array, TldrRow row) {
  const std::string_view key = rowKey(row);
  for (const nlohmann::json& clause : array)
    if (clause.at("key").get_ref<const std::string&>() == key) return true;
  return false;
}

bool hasClauseOnLine(const nlohmann::json& array, int line) {
  for (const nlohmann::json& clause : array)
    if (clause.at("line") == line) return true;
  return false;
}

std::vector<std::pair<std::string, const nlohmann::json*>> clausesOnLine(const nlohmann::json& array, int line) {
  std::vector<std::pair<std::string, const nlohmann::json*>> out;
  for (const nlohmann::json& clause : array) {
    if (clause.at("line") != line) continue;
    const auto args = clause.find("args");
    out.emplace_back(clause.at("key").get<std::string>(), args != clause.end() ? &*args : nullptr);
  }
  return out;
}

nlohmann::json numberArg(double value, const char* unit, int decimals) {
  if (decimals <= 0) {
    const double whole = std::round(value);
    nlohmann::json n = isFiniteMagnitude(whole) ? nlohmann::json(static_cast<int64_t>(whole)) : nlohmann::json(whole);
    return {{"n", std::move(n)}, {"u", unit}};
  }
  double tenth = std::round(value * 10.0) / 10.0;
  if (tenth == 0.0) tenth = 0.0;  // no negative zero
  return {{"d", 1}, {"n", tenth}, {"u", unit}};
}

nlohmann::json textArg(std::string text) { return {{"s", std::move(text)}}; }

nlohmann::json phraseArg(TldrRow row, nlohmann::json args) {
  nlohmann::json phrase = {{"k", rowKey(row)}};
  if (!isEmptyJsonValue(args)) phrase["args"] = std::move(args);
  return phrase;
}

nlohmann::json listArg(nlohmann::json items) { return {{"list", std::move(items)}}; }

bool isFiniteMagnitude(double x) { return std::isfinite(x) && std::fabs(x) < 1e15; }

bool isPositiveFinite(double x) { return isFiniteMagnitude(x) && x > 0; }

std::optional<double> numberMember(const nlohmann::json& node, std::string_view name) {
  if (!node.is_object()) return std::nullopt;
  const auto it = node.find(name);
  if (it == node.end() || !it->is_number()) return std::nullopt;
  const double x = it->get<double>();
  if (!isFiniteMagnitude(x)) return std::nullopt;
  return x;
}

std::optional<double> argNumber(const nlohmann::json& args, ArgNumber number) {
  return numberMember(args, argKey(number));
}

namespace {

std::string prefixOfSource(std::string_view source) {
  for (const char* prefix : {"rule:", "ras:", "route:", "marker:", "void:", "run:", "worker:", "host:"})
    if (sourceHasPrefix(source, prefix)) return prefix;
  return {};
}

}  // namespace

std::string sourcePrefix(const Finding& finding) { return prefixOfSource(finding.source); }

std::string sourcePrefix(const nlohmann::json& finding) { return prefixOfSource(stringMember(finding, "source")); }


}  // namespace xk
