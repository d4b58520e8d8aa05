// The exporter's text file: always a whole exposition, and never one left behind that a scraper
// would take for live values once the exporter can no longer write.
#pragma once

#include <functional>
#include <string>

#include "core/result.h"

namespace xk {

using TextfileWrite = std::function<Result<Unit>(const std::string& path, const std::string& text)>;

// Replaces the file atomically (atomicReplace unless write is given), trying three times 150 ms
// apart on the process clock. After the third failure it prints the failure on standard error and
// removes the file the path names when that is a regular file (a link is removed, not its
// target), saying whether it could; then answers false.
bool writeTextfileAtomically(const std::string& path, const std::string& text, const TextfileWrite& write = {});

}  // namespace xk
