// The outbox: a folder of the local store holding copies of what is to be sent to the results
// server. A flush sends its files oldest name first and sorts each into sent (deleted), refused for
// good (moved to "rejected/") or kept for the next attempt.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "net/http_post.h"

namespace xk {

struct OutboxFlushResult {
  int32_t sent = 0;
  int32_t rejected = 0;
  int32_t kept = 0;    // left queued, including those not tried after the flush stopped
  std::string reason;  // why the last file that was not sent was not sent
  std::vector<std::string> rejected_notes;  // "<file name>: <explanation>", in flush order
};

// Copies source into the outbox under name_override (empty: the source's own name), its extension
// made ".cbor"; a taken name gets "-<random hex>" after its stem. A source the outbox already holds
// (the same bytes, or a document with the same integrity hash) is not queued again: queued_path,
// when given, receives the path of the copy that holds it, new or earlier. The source is never
// changed.
Result<Unit> enqueueOutbox(const std::string& outbox_dir, const std::string& source, std::string* queued_path,
                           const std::string& name_override = "");

// The queued ".cbor" regular files directly in the outbox, sorted by path; subfolders not entered.
std::vector<std::string> listOutbox(const std::string& outbox_dir);
int32_t outboxCount(const std::string& outbox_dir);

// Sends every queued file to the endpoint its name suffix selects (".diag.cbor" /v1/diag,
// ".telemetry.cbor" /v1/telemetry, others /v1/runs). A telemetry stream whose run record is still
// queued is held back. A 2xx counts as sent only with a string "report_hash" in the answer. The
// token travels only where tokenMayTravelTo allows.
OutboxFlushResult flushOutbox(const std::string& outbox_dir, const std::string& server, const std::string& contributor,
                              const HttpPoster& poster, const std::string& token);

// "HTTP <status>" with a note for some statuses and ": <body excerpt>" when the body says something.
std::string describeHttpStatus(int32_t status, const std::string& body);
// The report of a flush, without a trailing newline.
std::string uploadSummaryText(const OutboxFlushResult& result, const std::string& server, const std::string& queue);

// Whether the body is a JSON object whose member is a string.
bool hasReportHash(const std::string& body);
bool hasDetail(const std::string& body);

}  // namespace xk
