// The language-dependent formatting beneath the summary renderer: numbers with their units, list
// joining, named placeholders, and the short status marks beside step results. Every separator,
// unit form and list word is a text of the language table, so a language file changes them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace xk {

// A number value {"n", "u", "d"?} in the unit's template ("tldr.unit.<unit>"): printed as the C
// locale's "%.*f" whatever the process locale, grouped by "tldr.fmt.group" from groupMinimum()
// integer digits on (never for "code", which also has no decimals), with "tldr.fmt.decimal".
// Absent for anything else than an object whose "u" equals the unit, whose "n" is finite and of
// magnitude below 1e15, and whose "d" is absent or an integer 0 to 3.
std::optional<std::string> formatNumber(const nlohmann::json& value, const std::string& unit);
// "tldr.fmt.group_min" when it is one digit 1 to 9, else 4.
int groupMinimum();
// "and": a, b and c; "then": a, then b; "semi": a; b. Absent for another joiner. Items: 1 or more.
std::optional<std::string> joinList(const std::vector<std::string>& items, const std::string& joiner);
// Replaces each "{name}" (a lowercase letter, then lowercase letters, digits or '_') by the text of
// the first pair of that name; other text, and placeholders no pair names, stay as they are.
std::string fillTemplate(const std::string& text, const std::vector<std::pair<std::string, std::string>>& named);
// When text[at] opens a placeholder ("{", a lowercase letter, lowercase letters, digits or '_',
// "}"), the index of its "}"; otherwise std::string::npos.
size_t placeholderEnd(const std::string& text, size_t at);
// "" for Pass; otherwise the mark padded with blanks to 4 bytes, in brackets: "[WARN]", "[N/A ]".
std::string statusTag(Status status);
// The localised mark: PASS, WARN, FAIL, N/A.
std::string statusMark(Status status);

}  // namespace xk
