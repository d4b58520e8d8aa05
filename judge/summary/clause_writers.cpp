/*
 * Builds the clause list of a summary and the JSON values of its arguments, and turns the finished
 * list into its stored form. Callers gather arguments in an ArgsBuilder, and addClauseOrAny then
 * picks the full row or its fallback by whether a value was missing. Rows stay indices while the
 * list grows and become keys in clausesToJson and phraseArg.
 */
#include "judge/summary/clause_writers.h"

#include <cmath>
#include <cstdint>

#include "judge/card/finding.h"

namespace xk {

nlohmann::json clausesToJson(TldrClauses clauses) {
  nlohmann::json out = nlohmann::json::array();
  for (TldrClause& clause : clauses) {
    nlohmann::json written = {{"line", clause.line}, {"key", rowKey(clause.row)}};
    if (!clause.args.is_null()) written["args"] = std::move(clause.args);
    out.push_back(std::move(written));
  }
  return out;
}

void addTldrClause(TldrClauses& clauses, int line, TldrRow row, nlohmann::json args) {
  // A builder that collected nothing still holds an empty object; turning it into null here is
  // what keeps "args" out of the stored clause.
  if (isEmptyJsonValue(args)) args = nullptr;
  clauses.push_back({line, row, std::move(args)});
}

void putArg(ArgsBuilder& set, const char* name, std::optional<nlohmann::json> value) {
  if (!value) {
    // Nothing sets the flag back, so one missing value settles the choice of row whatever is put
    // later.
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

void addClauseOrAny(TldrClauses& clauses, int line, TldrRow row, ArgsBuilder args, std::optional<TldrRow> fallback,
                    nlohmann::json fallback_args) {
  // An incomplete set is dropped whole: the values it did collect do not reach the fallback row,
  // which sees fallback_args alone.
  if (args.complete)
    addTldrClause(clauses, line, row, std::move(args.object));
  else if (fallback)
    addTldrClause(clauses, line, *fallback, std::move(fallback_args));
}

bool hasClauseKey(const TldrClauses& clauses, TldrRow row) {
  for (const TldrClause& clause : clauses)
    if (clause.row == row) return true;
  return false;
}

bool hasClauseOnLine(const TldrClauses& clauses, int line) {
  for (const TldrClause& clause : clauses)
    if (clause.line == line) return true;
  return false;
}

std::vector<const TldrClause*> clausesOnLine(const TldrClauses& clauses, int line) {
  std::vector<const TldrClause*> out;
  for (const TldrClause& clause : clauses)
    if (clause.line == line) out.push_back(&clause);
  return out;
}

nlohmann::json numberArg(double value, const char* unit, int decimals) {
  if (decimals <= 0) {
    // 2.5 becomes 3 and -2.5 becomes -3. The magnitude test comes before the cast because casting
    // a double outside the range of int64_t is undefined; such a value stays a double.
    const double whole = std::round(value);
    nlohmann::json n = isFiniteMagnitude(whole) ? nlohmann::json(static_cast<int64_t>(whole)) : nlohmann::json(whole);
    return {{"n", std::move(n)}, {"u", unit}};
  }
  // 61.25 gives 612.5, then 613, then 61.3. A value such as -0.04 rounds to -0.0, which compares
  // equal to 0.0 and so is replaced by the positive zero.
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

// Whole numbers below 1e15 are exact in a double and fit int64_t, so numberArg loses nothing when
// it casts them.
bool isFiniteMagnitude(double x) { return std::isfinite(x) && std::fabs(x) < 1e15; }

bool isPositiveFinite(double x) { return isFiniteMagnitude(x) && x > 0; }

std::optional<double> numberMember(const nlohmann::json& node, std::string_view name) {
  if (!node.is_object()) return std::nullopt;
  const auto it = node.find(name);
  // Integers and floating values both pass; a number held as a string, or a boolean, reads as
  // absent.
  if (it == node.end() || !it->is_number()) return std::nullopt;
  const double x = it->get<double>();
  if (!isFiniteMagnitude(x)) return std::nullopt;
  return x;
}

std::optional<double> argNumber(const nlohmann::json& args, ArgNumber number) {
  return numberMember(args, argKey(number));
}

std::string sourcePrefix(const Finding& finding) {
  for (const char* prefix : {"rule:", "ras:", "route:", "marker:", "void:", "run:", "worker:", "host:"})
    if (sourceHasPrefix(finding.source, prefix)) return prefix;
  return {};
}

}  // namespace xk
