// Clearing secrets from memory in a way the compiler may not drop.
#pragma once

#include <string>

namespace xk {

// Overwrites every byte of text with zeros, then empties it.
void secureWipe(std::string& text);

}  // namespace xk
