// The clause catalog of the summary lines. A summary is stored as clauses, never as text: each
// clause names one row of this catalog by its key and carries the values of the row's arguments;
// the words come from the language table when the clauses are rendered.
//
// The table is sorted by the bytes of its keys (a key that is a prefix of another sorts first) and
// holds no key twice. A row's index is its position; builders, the console and the PDF report name
// rows by index (TldrRow), so the order of the rows is part of the program's interface: a new row
// goes in at its sorted place and every stored index after it moves, which is why indices are never
// stored, only keys.
//
// Roles: line0 to line4 name the output line of a clause of that row, word an outcome word (line
// 1), phrase a value that only stands inside an argument, format a template of the renderer.
// Argument kinds: "number" {"n", "u", "d"}, "text" {"s"}, "phrase" {"k", "args"}, "list"
// {"list": [phrase...]}, and "slot" (format rows only, filled by the renderer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace xk {

enum class ClauseRole : uint8_t { line0, line1, line2, line3, line4, word, phrase, format };
// "0" to "4", "word", "phrase", "format".
const char* clauseRoleName(ClauseRole role);
// The role of the clauses on an output line (0 to 4); none for any other line.
std::optional<ClauseRole> lineRole(int64_t line);

struct TldrArgSpec {
  const char* name = "";        // the placeholder name, "{name}" in the row's text
  const char* kind = "";        // "number", "text", "phrase", "list" or "slot"
  const char* item_kind = "";   // lists: "phrase"
  const char* unit = "";        // numbers: "count", "pct", "w", "c", "mhz", "min", "s", "gb" or "code"
  const char* key_prefix = "";  // phrases and lists: "tldr.where", alternatives split by '|'
  const char* joiner = "";      // lists: "and", "then" or "semi"
};

struct TldrClauseSpec {
  const char* key = "";
  ClauseRole role = ClauseRole::phrase;
  int64_t arg_count = 0;
  TldrArgSpec args[4];
};

// The rows by index, named after their keys without "tldr." ("tldr.act.compute_fault.fan.any" is
// ActComputeFaultFanAny).
enum class TldrRow : uint16_t {
#include "judge/summary/clause_rows.inc"
};

constexpr size_t kTldrClauseCount = 369;

// The whole table, kTldrClauseCount rows in key order.
const TldrClauseSpec* tldrClauseCatalog();
// The row of an index; the index is always one of TldrRow's values.
const TldrClauseSpec& clauseSpec(TldrRow row);
// The row's key.
const char* rowKey(TldrRow row);
// One of the row's arguments is of kind "number".
bool rowTakesNumber(TldrRow row);
// The row whose key equals the text byte for byte (bisection); null when there is none.
const TldrClauseSpec* findClauseSpec(std::string_view key);
// The row whose key is the row's key followed by ".any"; null when the catalog has none.
const TldrClauseSpec* anySibling(std::string_view key);

}  // namespace xk
