// The running program's own path and process id.
#pragma once

#include <cstdint>
#include <string>

namespace xk {

// The full path of the running executable (Linux: the target of /proc/self/exe); empty when it
// cannot be read. Used to run the program again as a child and to find the resource folder.
std::string modulePath();

uint32_t currentProcessId();

}  // namespace xk
