/*
 * Posts a growing run document from a background thread: the loop waits out the interval, compares
 * the file's size and write time with those last settled, and posts the bytes when they differ.
 * partUploadInterval gathers the settings and hands them to startPartUploader, which starts the
 * thread; stop or the destructor ends it. The stop flag, the counters and the last settled file
 * state share one mutex, which is not held while the file is read or posted.
 */
#include "net/part_uploader.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/bounded_json.h"
#include "core/clock.h"
#include "core/local_store.h"
#include "net/upload_server.h"

namespace xk {

namespace {

// The thread waits in slices of real time so a stop is seen at once, while the interval itself is
// measured on the process clock.
constexpr int64_t kWaitSliceMs = 50;

// Seconds and nanoseconds are joined into one number, so 2 s and 5 ns give 2000000005 and two
// writes within the same second can still differ.
bool fileState(const std::string& path, uint64_t& size, int64_t& write_time) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  size = static_cast<uint64_t>(st.st_size);
  write_time = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

}  // namespace

PartUploader::PartUploader(PartUploaderSettings settings, HttpPoster poster)
    : m_settings(std::move(settings)), m_poster(std::move(poster)) {}

PartUploader::~PartUploader() { stop(); }

void PartUploader::start() { m_thread = std::thread([this] { loop(); }); }

// The flag is set under the mutex so that the loop cannot miss it between its check and its wait.
// The lock must be gone before the join, because the loop needs it to see the flag. A post already
// under way is waited for.
void PartUploader::stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stop) return;
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

PartUploader::Counts PartUploader::counts() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_counts;
}

void PartUploader::loop() {
  for (;;) {
    int64_t deadline = clock().nowMs() + m_settings.interval_ms;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      for (;;) {
        if (m_stop) return;
        int64_t left = deadline - clock().nowMs();
        if (left <= 0) break;
        m_wake.wait_for(lock, std::chrono::milliseconds(std::min(left, kWaitSliceMs)));
      }
    }
    try {
      uploadIfChanged();
    } catch (...) {
      // Unwinding has released the lock of uploadIfChanged, so locking here cannot deadlock. An
      // exception that left the thread function would end the process.
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_counts.failed;
    }
  }
}

void PartUploader::uploadIfChanged() {
  uint64_t size = 0;
  int64_t write_time = 0;
  // The state is taken before the bytes are read: after a write in between, the recorded state is
  // the old one and the next round posts again.
  if (!fileState(m_settings.path, size, write_time)) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (size == m_last_size && write_time == m_last_write_time) {
      ++m_counts.skipped;
      return;
    }
  }
  std::ifstream in(m_settings.path, std::ios::binary);
  if (!in) return;
  std::ostringstream buf;
  buf << in.rdbuf();
  std::string bytes = buf.str();
  if (bytes.empty() || isFinishedRunDocument(bytes)) return;

  std::string url = runsEndpoint(m_settings.server);
  Result<HttpResponse> answer = m_poster(
      url, bytes, uploadHeaders(url, "X-Xk-Contributor", m_settings.contributor, m_settings.token), "application/cbor");
  int32_t status = answer ? answer->status : 0;

  std::lock_guard<std::mutex> lock(m_mutex);
  bool accepted = status >= 200 && status <= 299;
  // 408 and 429 may pass, so like 5xx and a missing answer (status 0) they leave the old state and
  // the next round tries again. Other 4xx settle the file until it changes.
  bool refused = status >= 400 && status <= 499 && status != 408 && status != 429;
  if (accepted || refused) {
    ++(accepted ? m_counts.sent : m_counts.rejected);
    m_last_size = size;
    m_last_write_time = write_time;
  } else {
    ++m_counts.failed;
  }
}

std::unique_ptr<PartUploader> startPartUploader(const PartUploaderSettings& settings, const HttpPoster& poster) {
  if (settings.server.empty() || settings.path.empty() || !poster) return nullptr;
  auto uploader = std::make_unique<PartUploader>(settings, poster);
  uploader->start();
  return uploader;
}

int32_t partUploadIntervalMs() {
  const char* env = std::getenv("XK_PART_INTERVAL_MS");
  if (env == nullptr) return 60000;
  int value = std::atoi(env);
  return value >= 1000 ? value : 60000;
}

std::unique_ptr<PartUploader> partUploadInterval(const CliOptions& options, const std::string& path,
                                                 const HttpPoster& poster) {
  if (!options.live_upload) return nullptr;
  std::string server = uploadServerUrl(options);
  if (server.empty()) return nullptr;
  Result<std::string> store = dataDir();
  if (!store) return nullptr;
  PartUploaderSettings settings;
  settings.path = path;
  settings.server = server;
  settings.contributor = contributorId(*store);
  settings.token = readToken(*store);
  settings.interval_ms = partUploadIntervalMs();
  return startPartUploader(settings, poster);
}

bool isFinishedRunDocument(const std::string& bytes) {
  std::istringstream in(bytes);
  nlohmann::json doc = readCborItemBounded(in);
  bool whole = in.peek() == std::char_traits<char>::eof();
  if (!whole || !doc.is_object() || !doc.contains("run")) return false;
  const nlohmann::json::json_pointer pointer("/run/partial/in_progress");
  // A run without the marker counts as finished, and so does one whose marker is anything but
  // boolean true.
  if (!doc.contains(pointer)) return true;
  const nlohmann::json& value = doc.at(pointer);
  return !(value.is_boolean() && value.get<bool>());
}

std::string runsEndpoint(const std::string& server) {
  std::string base = server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/v1/runs";
}

}  // namespace xk
