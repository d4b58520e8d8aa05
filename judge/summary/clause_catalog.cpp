/*
 * Holds the table of summary clauses and finds its rows in two ways: by TldrRow as a direct index,
 * and by key through a binary search. The included rows must therefore follow the order of TldrRow
 * and also be sorted by key in byte order.
 */
#include "judge/summary/clause_catalog.h"

#include <algorithm>
#include <string>

namespace xk {

namespace {

const TldrClauseSpec kTldrClauseCatalog[] = {
#include "judge/summary/clause_catalog.inc"
};

// Catches a missing or surplus row, but not two rows that have changed places.
static_assert(sizeof kTldrClauseCatalog / sizeof kTldrClauseCatalog[0] == kTldrClauseCount);

}  // namespace

const char* clauseRoleName(ClauseRole role) {
  switch (role) {
    case ClauseRole::line0: return "0";
    case ClauseRole::line1: return "1";
    case ClauseRole::line2: return "2";
    case ClauseRole::line3: return "3";
    case ClauseRole::line4: return "4";
    case ClauseRole::word: return "word";
    case ClauseRole::phrase: return "phrase";
    case ClauseRole::format: return "format";
  }
  return "phrase";
}

std::optional<ClauseRole> lineRole(int64_t line) {
  if (line < 0 || line > 4) return std::nullopt;
  return static_cast<ClauseRole>(static_cast<uint8_t>(ClauseRole::line0) + line);
}

const TldrClauseSpec* tldrClauseCatalog() { return kTldrClauseCatalog; }

// The index is not checked, so the row must be a real catalog row.
const TldrClauseSpec& clauseSpec(TldrRow row) { return kTldrClauseCatalog[static_cast<size_t>(row)]; }

const char* rowKey(TldrRow row) { return clauseSpec(row).key; }

bool rowTakesNumber(TldrRow row) {
  const TldrClauseSpec& spec = clauseSpec(row);
  for (int64_t i = 0; i < spec.arg_count; ++i)
    if (std::string_view(spec.args[i].kind) == "number") return true;
  return false;
}

const TldrClauseSpec* findClauseSpec(std::string_view key) {
  const TldrClauseSpec* end = kTldrClauseCatalog + kTldrClauseCount;
  // std::string_view compares as unsigned bytes, the shorter of two equal prefixes first.
  const TldrClauseSpec* it = std::lower_bound(
      kTldrClauseCatalog, end, key, [](const TldrClauseSpec& row, std::string_view k) { return std::string_view(row.key) < k; });
  // lower_bound gives the first key not less than the one sought, so equality still has to be
  // tested.
  if (it == end || std::string_view(it->key) != key) return nullptr;
  return it;
}

const TldrClauseSpec* anySibling(std::string_view key) {
  // A key that already ends in ".any" has no further sibling. The length test keeps the
  // subtraction from wrapping round on short keys.
  if (key.size() >= 4 && key.substr(key.size() - 4) == ".any") return nullptr;
  return findClauseSpec(std::string(key) + ".any");
}

}  // namespace xk
