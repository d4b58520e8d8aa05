/*
 * Sends a run record by way of an on-disk outbox and reduces the result to a text and a state.
 * uploadGuiRun queues the file, flushes the outbox, then looks where the queued file ended up. A
 * failure before the flush returns early with the state still NotSent.
 */
#include "gui/engine/gui_upload.h"

#include "core/local_store.h"
#include "core/texts.h"
#include "net/outbox.h"

#include <filesystem>

namespace xk::gui {

namespace fs = std::filesystem;

std::string notSentText(const std::string& reason) { return std::string(tr("report.upload_not_sent")) + ": " + reason; }

std::string uploadStatusText(int32_t sent, int32_t kept, int32_t rejected) {
  // A single rejected file decides the text, whatever was sent or kept.
  if (rejected > 0) return notSentText(tr("report.upload_rejected"));
  if (kept <= 0) return tr("report.upload_sent");
  return std::string(tr("report.upload_n_sent")) + " " + std::to_string(sent) + ", " + tr("report.upload_waiting") +
         " " + std::to_string(kept) + " (quenvale upload)";
}

std::string percentEncode(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Through unsigned char a byte above 127 stays positive, so b >> 4 stays within kHex: byte C3
    // becomes %C3, a space %20.
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

UploadOutcome uploadGuiRun(const std::string& runFile, const std::string& serverUrl, const HttpPoster& poster) {
  UploadOutcome outcome;
  Result<std::string> store = dataDir();
  if (!store) {
    outcome.text = notSentText(store.error().context);
    return outcome;
  }
  const std::string outbox = (fs::path(*store) / "outbox").string();
  std::string queued;
  Result<Unit> enqueued = enqueueOutbox(outbox, runFile, &queued);
  if (!enqueued) {
    outcome.text = notSentText(enqueued.error().context);
    return outcome;
  }
  const OutboxFlushResult flushed =
      flushOutbox(outbox, serverUrl, contributorId(*store), poster, readToken(*store));
  outcome.text = uploadStatusText(flushed.sent, flushed.kept, flushed.rejected);
  std::error_code ec;
  // The flush counts can cover earlier files, so this run's state follows its own file: still
  // queued means waiting, under "rejected" means rejected, in neither place means sent.
  if (fs::exists(fs::symlink_status(queued, ec))) {
    outcome.state = UploadState::Waiting;
  } else if (fs::exists(fs::symlink_status(fs::path(outbox) / "rejected" / fs::path(queued).filename(), ec))) {
    outcome.state = UploadState::Rejected;
  } else {
    outcome.state = UploadState::Sent;
  }
  return outcome;
}

}  // namespace xk::gui
