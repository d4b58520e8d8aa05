// The upload of a desktop check's run record: queued in the outbox and flushed at once, reduced to
// one status text and the state of this run's file.
#pragma once

#include "net/http_post.h"

#include <cstdint>
#include <string>

namespace xk::gui {

enum class UploadState : int32_t { None = 0, NotSent = 1, Waiting = 2, Rejected = 3, Sent = 4 };

struct UploadOutcome {
  std::string text;
  UploadState state = UploadState::NotSent;
};

// Queues the run file in the store's outbox and flushes the outbox (earlier files included).
UploadOutcome uploadGuiRun(const std::string& runFile, const std::string& serverUrl, const HttpPoster& poster);
// "sent to the server", the not-sent text of a refusal, or the counts with the upload note.
std::string uploadStatusText(int32_t sent, int32_t kept, int32_t rejected);
// "not sent: <reason>".
std::string notSentText(const std::string& reason);
// Letters, digits and - . _ ~ kept; every other byte as %XX (upper-case).
std::string percentEncode(const std::string& text);

}  // namespace xk::gui
