// Queueing and sending a finished run through the outbox, and the body of the upload command.
#pragma once

#include <string>
#include <vector>

#include "core/cli_options.h"
#include "net/http_post.h"

namespace xk {

// After a written collect run: queues the run file (and, for a faulty run, its telemetry streams up
// to 8 MiB each, named after the queued run copy), flushes the outbox and prints the summary. With
// no-upload in force it prints where the report stays. True when a queued file was kept for retry.
bool postRunUpload(const CliOptions& options, const std::string& run_file, const HttpPoster& poster);

// The upload command: queues the given run files and flushes the outbox to the server ("--server"
// when given, else "--upload"); answers the exit code (3 when anything stays queued or fails).
int uploadFiles(const CliOptions& options, const std::string& server, const std::vector<std::string>& files,
                const HttpPoster& poster);

// The run-wide and per-card telemetry streams beside a run file whose assessment has a card with
// outcome "fault"; empty for any other run.
std::vector<std::string> faultTelemetryFiles(const std::string& run_file);

// Larger telemetry streams are never queued.
inline constexpr uint64_t kMaxQueuedTelemetryBytes = 8388608;

}  // namespace xk
