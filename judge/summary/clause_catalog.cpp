#include "judge/summary/clause_catalog.h"

#include <algorithm>
#include <string>

namespace xk {

namespace {

const TldrClauseSpec kTldrClauseCatalog[] = {
#include "judge/summary/clause_catalog.inc"
};

static_assert(sizeof kTldrClauseCatalog / sizeof kTldrClauseCatalog[0] == kTldrClauseCount);

}  // namespace

const TldrClauseSpec* tldrClauseCatalog() { return kTldrClauseCatalog; }

const TldrClauseSpec& clauseSpec(TldrRow row) { return kTldrClauseCatalog[static_cast<size_t>(row)]; }

const char* rowKey(TldrRow row) { return clauseSpec(row).key; }

const TldrClauseSpec* findClauseSpec(std::string_view key) {
  const TldrClauseSpec* end = kTldrClauseCatalog + kTldrClauseCount;
  // std::string_view compares as unsigned bytes, the shorter of two equal prefixes first.
  const TldrClauseSpec* it = std::lower_bound(
      kTldrClauseCatalog, end, key, [](const TldrClauseSpec& row, std::string_view k) { return std::string_view(row.key) < k; });
  if (it == end || std::string_view(it->key) != key) return nullptr;
  return it;
}

const TldrClauseSpec* anySibling(std::string_view key) {
  if (key.size() >= 4 && key.substr(key.size() - 4) == ".any") return nullptr;
  return findClauseSpec(std::string(key) + ".any");
}

}  // namespace xk
