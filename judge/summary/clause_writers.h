// How the summary builders append clauses and make argument values, and the small readers they
// share. The builders append to a list of typed clauses; the list is written once, when the
// summary is complete, as {"args"?, "key", "line"} per clause ("args" left out when there are none).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/card/finding.h"
#include "judge/summary/clause_catalog.h"

namespace xk {

// One clause of a summary: its output line, its row of the clause catalog and the values of the
// row's arguments (null when it has none).
struct TldrClause {
  int line = 0;
  TldrRow row{};
  nlohmann::json args;
};
using TldrClauses = std::vector<TldrClause>;

// The clauses as stored: one {"args"?, "key" of the row, "line"} per clause, in order; an empty
// array when there are none. The arguments are moved out of the list.
nlohmann::json clausesToJson(TldrClauses clauses);

// Appends the clause; arguments that are an empty object or an empty array are stored as none.
void addTldrClause(TldrClauses& clauses, int line, TldrRow row, nlohmann::json args = nullptr);

// The arguments of one clause, collected one by one; complete until a value is missing.
struct ArgsBuilder {
  nlohmann::json object = nlohmann::json::object();
  bool complete = true;
};
// Stores the value under the name, or marks the set incomplete when it is absent.
void putArg(ArgsBuilder& set, const char* name, std::optional<nlohmann::json> value);
// Stores numberArg(value, unit, decimals), or marks the set incomplete when the value is absent,
// not finite or of magnitude 1e15 or more.
void putNumberArg(ArgsBuilder& set, const char* name, std::optional<double> value, const char* unit, int decimals);

// A complete set appends the row with it; an incomplete one appends the fallback row (as a rule the
// ".any" sibling) with the fallback arguments, or nothing without a fallback.
void addClauseOrAny(TldrClauses& clauses, int line, TldrRow row, ArgsBuilder args, std::optional<TldrRow> fallback,
                    nlohmann::json fallback_args = nlohmann::json::object());

// A clause is of the row.
bool hasClauseKey(const TldrClauses& clauses, TldrRow row);
// A clause is on the line.
bool hasClauseOnLine(const TldrClauses& clauses, int line);
// The clauses on the line, in order; the pointers live as long as the list is not changed.
std::vector<const TldrClause*> clausesOnLine(const TldrClauses& clauses, int line);

// {"n", "u"} with n rounded to a whole number (halves away from zero), or, for decimals above 0,
// {"d": 1, "n", "u"} with n rounded to one decimal the same way; a negative zero is written as 0.
nlohmann::json numberArg(double value, const char* unit, int decimals);
// {"s": text}.
nlohmann::json textArg(std::string text);
// {"k": key of the row, "args"}; "args" left out when null or empty.
nlohmann::json phraseArg(TldrRow row, nlohmann::json args = nullptr);
// {"list": items}.
nlohmann::json listArg(nlohmann::json items);

// Finite and of magnitude below 1e15.
bool isFiniteMagnitude(double x);
// isFiniteMagnitude and above 0.
bool isPositiveFinite(double x);
// The member when the node is an object holding it as a number that isFiniteMagnitude.
std::optional<double> numberMember(const nlohmann::json& node, std::string_view name);
// numberMember of the number's key in a finding's args.
std::optional<double> argNumber(const nlohmann::json& args, ArgNumber number);

// The family prefix of a finding's source: the first of "rule:", "ras:", "route:", "marker:",
// "void:", "run:", "worker:", "host:" that the source begins with, colon included; else empty.
std::string sourcePrefix(const Finding& finding);

}  // namespace xk
