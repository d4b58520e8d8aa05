// Text helpers the soak's evidence and the checks beside it share.
#pragma once

#include <string>

namespace xk {

// Appends `clause` to `text`, with "; " before it when `text` is not empty.
inline void appendClause(std::string& text, const std::string& clause) {
  if (!text.empty()) text += "; ";
  text += clause;
}

}  // namespace xk
