// The console fronts of crash recovery ("recover") and of sending queued files ("upload").
#pragma once

#include <functional>
#include <string>

#include "core/cli_options.h"
#include "net/crash_recovery.h"

namespace xk {

// The program as its diagnostic documents name it: version, commit, build time, dirty flag and the
// CUDA runtime it was built against; no contributor id.
BuildInfo programBuildInfo();

// Recovers one folder with the console's identity and stored token, writes the PDF report of every
// partial run, prints what became of the products, and returns the summary.
RecoverySummary sweepOrphans(const std::string& folder, const std::string& server, bool local_only);

using SweepFunction = std::function<RecoverySummary(const std::string& folder, const std::string& server)>;
// The sweep over the system's temporary folder, the store's runs folder, the current directory and
// extra_folder (when not empty), each folder once whatever path names it; the summaries added.
RecoverySummary recoverStandardLocations(const SweepFunction& sweep, const std::string& server,
                                         const std::string& extra_folder);

// "recover [--dir D] [--server URL]": argv[1] is the command. 3 for a bad argument, and when a
// product could not enter the outbox or the server refused one; 0 otherwise.
int runRecover(CliOptions& options, int argc, char** argv);
// "upload [--server URL] files...": queues the files and sends the outbox.
int runUpload(CliOptions& options, int argc, char** argv);

}  // namespace xk
