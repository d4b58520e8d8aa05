// Turns a stored summary (an array of clauses) into localised lines at display time. Every display
// of a summary goes through renderTldr. Keys and outcome words this build does not know render as
// fixed "not recognised" texts; what cannot be rendered is left out after its ".any" row was tried.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace xk {

struct TldrLine {
  int32_t line = 0;  // 0 to 4
  std::string text;
};

// The outcome words with the glyph, the console mark and the colour name their displays use
// (empty for the words shown without a sign).
struct OutcomeWordStyle {
  const char* key;
  const char* glyph;
  const char* mark;
  const char* colour;
};
constexpr size_t kTldrWordCount = 7;
extern const OutcomeWordStyle kTldrWords[kTldrWordCount];
// The row of the word key; null for the empty key and for words outside the table.
const OutcomeWordStyle* outcomeWordStyle(std::string_view key);

// The lines of a clause array, line 0 first (one entry per clause), then line 1 (word and head),
// then lines 2 to 4 (the clauses of a line joined by "tldr.fmt.join"). Never throws; a value that
// is not an array gives no lines. At most the first 64 elements are read, 2048 values rendered,
// phrases nested 6 deep, lists of 1 to 32 items and texts of 1 to 200 bytes.
std::vector<TldrLine> renderTldr(const nlohmann::json& clauses);

// A phrase key carries one of the '|'-separated prefixes followed by '.'.
bool keyHasPrefix(std::string_view key, std::string_view prefix_spec);

}  // namespace xk
