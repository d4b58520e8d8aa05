// The nearest of a list of known names to a name nobody knows, for refusals that suggest the name
// the user most likely meant ("the nearest known key is "sm_count"").
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace xk {

// Edits (insertions, deletions, replacements) that turn a into b, letters compared without case.
std::size_t editDistance(std::string_view a, std::string_view b);

// The known name the fewest edits turn `name` into, the earlier on ties; empty when known is empty.
std::string_view nearestName(std::string_view name, std::span<const std::string_view> known);

}  // namespace xk
