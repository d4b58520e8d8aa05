// Which results server this invocation sends to, and why it sends nothing.
#pragma once

#include <string>

#include "core/cli_options.h"

namespace xk {

// Empty when no-upload is in force; else serverBaseUrl of the "--upload" value.
std::string uploadServerUrl(const CliOptions& options);

// "--no-upload" when the flag was given, else the localised text naming the saved setting.
std::string noUploadSource(const CliOptions& options);

}  // namespace xk
