// The run document of a single command and its "--json" output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/cli_options.h"
#include "core/result.h"
#include "hal/inventory/inventory.h"
#include "records/run_document.h"

namespace xk {

// Wall-clock time in milliseconds since 1970.
int64_t nowUnixMs();

// Fills the tool version, commit and build time of this build.
void stampToolVersion(RunInfo& info);

// The run document of a command: the command name, the verdict, this build's tool fields, the time
// now, the redact and production settings of the options, and what a simulated machine's work scale
// did to the command's step.
std::string buildCommandRunDocument(const CliOptions& options, const std::string& command, Status verdict,
                                    const Inventory& inventory, const std::vector<ModuleResult>& results,
                                    const WorkScaling& scaling = {});

// Writes the document as CBOR to the "--json" path when one was given, and says so ("Wrote <path>");
// a failure is a warning on standard error and never changes the exit code.
void writeRunJson(const CliOptions& options, const std::string& json_text);

}  // namespace xk
