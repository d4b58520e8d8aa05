// The part-upload thread: while a run goes on, it posts the run's in-progress document to the
// results server at a fixed interval whenever the watched file changed. Nothing here prints.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/cli_options.h"
#include "net/http_post.h"

namespace xk {

struct PartUploaderSettings {
  std::string path;         // the file to watch
  std::string server;       // the server base URL
  std::string contributor;  // may be empty
  std::string token;        // the bearer token, may be empty; secret
  int32_t interval_ms = 60000;
};

class PartUploader {
 public:
  PartUploader(PartUploaderSettings settings, HttpPoster poster);
  ~PartUploader();  // stops and joins
  PartUploader(const PartUploader&) = delete;
  PartUploader& operator=(const PartUploader&) = delete;

  // Starts the thread; the first attempt comes one interval later.
  void start();
  // Asks the thread to end and joins it; a second call does nothing.
  void stop();

  // One upload step: posts the file when its size or write time changed since the last send that
  // the server accepted or refused, unless it is a finished run document.
  void uploadIfChanged();

  struct Counts {
    int32_t sent = 0;
    int32_t rejected = 0;
    int32_t failed = 0;
    int32_t skipped = 0;  // unchanged file
  };
  Counts counts() const;

 private:
  void loop();

  PartUploaderSettings m_settings;
  HttpPoster m_poster;
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop = false;
  uint64_t m_last_size = 0;
  int64_t m_last_write_time = 0;
  Counts m_counts;
};

// The started uploader, or null when the server, the path or the poster is empty.
std::unique_ptr<PartUploader> startPartUploader(const PartUploaderSettings& settings, const HttpPoster& poster);

// The uploader of a run's watched file, or null: with "--no-live-upload", with no-upload in force,
// or when the local store cannot be found. XK_PART_INTERVAL_MS of 1000 or more replaces 60000 ms.
std::unique_ptr<PartUploader> partUploadInterval(const CliOptions& options, const std::string& path,
                                                 const HttpPoster& poster = httpPost);

// The interval that XK_PART_INTERVAL_MS selects (read as atoi does).
int32_t partUploadIntervalMs();

// False only for documents marked in progress ("/run/partial/in_progress" is true) and for bytes
// that are no run document at all (no CBOR object with "run"); such files may be posted.
bool isFinishedRunDocument(const std::string& bytes);

// The server URL without trailing "/" followed by "/v1/runs".
std::string runsEndpoint(const std::string& server);

}  // namespace xk
