// printf into a string, for texts that are formats of the text table.
#pragma once

#include <string>

namespace xk {

// printf into a string of any length (a translated format may be longer than the English one).
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace xk
