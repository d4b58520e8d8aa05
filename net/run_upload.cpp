/*
 * Queues files in the outbox folder of the local store and flushes that folder to the results
 * server. postRunUpload takes one run file and, for a faulty card, its telemetry streams;
 * uploadFiles takes a list of files and checks their seals first. Both find the store, settle the
 * server, enqueue and then flush the whole outbox, so files left from earlier attempts are tried
 * too. The outbox works on copies, so a failed send leaves the source files as they were.
 */
#include "net/run_upload.h"

#include <cstdio>
#include <filesystem>

#include "core/bounded_json.h"
#include "core/local_store.h"
#include "core/texts.h"
#include "judge/stored_assessment.h"
#include "net/outbox.h"
#include "net/upload_server.h"
#include "records/cbor_document.h"
#include "records/integrity/integrity.h"
#include "records/run_paths.h"

namespace xk {

namespace fs = std::filesystem;

namespace {

constexpr const char kRunSuffix[] = ".run.cbor";

// Just tells the user; the token itself is held back in flushOutbox.
void warnTokenHeldBack(const std::string& server, const std::string& token) {
  if (token.empty() || tokenMayTravelTo(server)) return;
  std::fprintf(stderr,
               "warning: %s is a plain-http server on another machine: the upload goes without the access token\n",
               server.c_str());
}

}  // namespace

std::vector<std::string> faultTelemetryFiles(const std::string& run_file) {
  std::vector<std::string> files;
  size_t n = sizeof kRunSuffix - 1;
  // The length test comes first, as the subtraction would wrap for a name shorter than the suffix.
  // It also turns away a bare ".run.cbor", which has no stem; 9 is the suffix length, the same as
  // n.
  if (run_file.size() <= 9 || run_file.compare(run_file.size() - n, n, kRunSuffix) != 0) return files;
  nlohmann::json doc = parseJsonBounded(loadRunJson(run_file));
  if (!doc.is_object()) return files;
  bool faulty = false;
  // Starts with -1, so telemetryPath is asked for that index even when no card carries a
  // gpu_index. Paths that are no regular file are dropped below.
  std::vector<int32_t> indices{-1};
  for (const StoredCard& card : readStoredAssessment(doc).cards) {
    if (card.written == nullptr) continue;  // not a card entry
    // One faulty card is enough to collect the streams of all listed cards that have an index.
    if (card.outcome == "fault") faulty = true;
    if (card.gpu_index) indices.push_back(*card.gpu_index);
  }
  if (!faulty) return files;
  std::string base = run_file.substr(0, run_file.size() - n);
  for (int32_t index : indices) {
    fs::path stream = telemetryPath(base, index);
    std::error_code ec;
    if (fs::is_regular_file(stream, ec)) files.push_back(stream.string());
  }
  return files;
}

// True means that files are still queued after the flush. False covers the rest: everything sent
// or refused, upload off, no server, or an error before the flush.
bool postRunUpload(const CliOptions& options, const std::string& run_file, const HttpPoster& poster) {
  Result<std::string> store = dataDir();
  if (options.no_upload) {
    std::printf(tr("cli.upload.off_kept"), noUploadSource(options).c_str(), run_file.c_str());
    std::printf("\n");
    return false;
  }
  std::printf("%s\n", tr("cli.send_corpus"));
  std::string server = uploadServerUrl(options);
  if (server.empty()) {
    std::printf(
        "Upload: no server configured -- report kept locally; set XK_SERVER_URL (or run: quenvale upload --server "
        "<url>).\n");
    return false;
  }
  if (!store) {
    std::fprintf(stderr, "upload: %s\n", store.error().context.c_str());
    return false;
  }
  std::string outbox = (fs::path(*store) / "outbox").string();
  std::string queued;
  Result<Unit> run_queued = enqueueOutbox(outbox, run_file, &queued);
  if (!run_queued) {
    std::fprintf(stderr, "upload: %s\n", run_queued.error().context.c_str());
    return false;
  }
  std::string queued_stem = fs::path(queued).filename().string();
  // Outbox copies end in ".cbor", so five characters can be cut: "a.run.cbor" leaves "a.run".
  queued_stem = queued_stem.substr(0, queued_stem.size() - 5);  // without ".cbor"
  std::string run_stem = fs::path(run_file).filename().string();
  run_stem = run_stem.substr(0, run_stem.size() - (sizeof kRunSuffix - 1));
  for (const std::string& stream : faultTelemetryFiles(run_file)) {
    std::error_code ec;
    uintmax_t size = fs::file_size(stream, ec);
    if (!ec && size > kMaxQueuedTelemetryBytes) {
      std::printf("Upload: the faulty card's telemetry stream is too large to send -- kept at %s\n", stream.c_str());
      continue;
    }
    std::string name = fs::path(stream).filename().string();
    // The stream keeps its own ending but takes the queued copy's stem: with run stem "a" and
    // queued stem "a.run", "a.telemetry.cbor" becomes "a.run.telemetry.cbor". The min keeps substr
    // from throwing on a name shorter than the stem.
    std::string tail = name.substr(std::min(name.size(), run_stem.size()));
    Result<Unit> r = enqueueOutbox(outbox, stream, nullptr, queued_stem + tail);
    if (!r) std::fprintf(stderr, "upload: %s\n", r.error().context.c_str());
  }
  std::string token = readToken(*store);
  std::string contributor = contributorId(*store);
  warnTokenHeldBack(server, token);
  OutboxFlushResult result = flushOutbox(outbox, server, contributor, poster, token);
  std::printf("%s\n", uploadSummaryText(result, server, outbox).c_str());
  return result.kept > 0;
}

// Returns 3 on an error, with uploading off or while files stay queued, else 0; refused files do
// not change it. A bad file ends the call before the flush, and files queued ahead of it stay in
// the outbox.
int uploadFiles(const CliOptions& options, const std::string& server_option, const std::vector<std::string>& files,
                const HttpPoster& poster) {
  Result<std::string> store = dataDir();
  if (!store) {
    std::fprintf(stderr, "upload: %s\n", store.error().context.c_str());
    return 3;
  }
  std::string outbox = (fs::path(*store) / "outbox").string();
  if (options.no_upload) {
    std::printf(tr("cli.upload.off_queue_kept"), noUploadSource(options).c_str(), outboxCount(outbox), outbox.c_str());
    std::printf("\n");
    return 3;
  }
  std::string server = serverBaseUrl(server_option.empty() ? options.upload : server_option);
  if (server.empty()) {
    std::fprintf(stderr, "upload: no server URL (use --server <url>, --upload <url> or XK_SERVER_URL)\n");
    return 3;
  }
  for (const std::string& file : files) {
    const std::string text = loadRunJson(file);
    if (text.empty()) {
      std::fprintf(stderr, tr("cli.upload.not_a_report"), file.c_str());
      std::fprintf(stderr, "\n");
      return 3;
    }
    // A record is sent only as it was sealed: a changed or unsealed run record never leaves.
    const std::string sealed = integrityHashOf(text);
    const bool run_record = endsWith(file, kRunFileSuffix);
    // A run record must carry a hash that verifyIntegrity confirms. Another file is checked when
    // it carries one and passes when it has none.
    if ((!sealed.empty() || run_record) && (sealed.empty() || verifyIntegrity(text) != sealed)) {
      std::fprintf(stderr, tr("cli.upload.seal_broken"), file.c_str());
      std::fprintf(stderr, "\n");
      return 3;
    }
    Result<Unit> r = enqueueOutbox(outbox, file, nullptr);
    if (!r) {
      std::fprintf(stderr, "upload: %s\n", r.error().context.c_str());
      return 3;
    }
  }
  if (outboxCount(outbox) == 0) {
    std::printf("Outbox is empty -- nothing to upload.\n");
    return 0;
  }
  std::string token = readToken(*store);
  warnTokenHeldBack(server, token);
  OutboxFlushResult result = flushOutbox(outbox, server, contributorId(*store), poster, token);
  std::printf("%s\n", uploadSummaryText(result, server, outbox).c_str());
  return result.kept > 0 ? 3 : 0;
}

}  // namespace xk
