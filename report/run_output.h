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

// How a failed "--json" write is reported: a warning where the command tested nothing (discover),
// an error where the document was the record of a check.
enum class RunJsonFailure { warning, error };

// Writes the document as CBOR to the "--json" path when one was given, and says so ("Wrote <path>")
// and writes its PDF report. A failure is one line on standard error ("warning: could not write
// run.json: <why>", or the error form). Answers false only when a path was given and not written.
bool writeRunJson(const CliOptions& options, const std::string& json_text,
                  RunJsonFailure failure = RunJsonFailure::warning);

// Proves that a "--json" path takes a document: a folder is refused, else one byte is written the
// way the document will be, beside the path under "<path>.probe", and removed. The path itself is
// not touched. Errors (driver_error): "it is a folder", or the failed write's text.
Result<Unit> probeRunJsonPath(const std::string& path);

// Before a check command touches a card: when a "--json" path was given and cannot be written, the
// refusal line on standard error ("cli.json.unwritable") and true (the command exits 3, nothing run).
bool refuseUnwritableRunJson(const CliOptions& options);

// The exit code of a check whose record could not be written: a fault stays 2, anything else is 3,
// never a pass.
int unrecordedRunCode(int code);

}  // namespace xk
