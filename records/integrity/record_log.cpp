#include "records/integrity/record_log.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <streambuf>

#include "core/bounded_json.h"
#include "core/locked_file.h"
#include "core/platform.h"

namespace xk {
namespace {

using nlohmann::json;

// An input stream buffer over bytes held elsewhere, which can tell its read position.
class MemoryBuf : public std::streambuf {
 public:
  explicit MemoryBuf(const std::string& bytes) {
    char* p = const_cast<char*>(bytes.data());
    setg(p, p, p + bytes.size());
  }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    if (off == 0 && dir == std::ios_base::cur && (which & std::ios_base::in)) return pos_type(gptr() - eback());
    return pos_type(off_type(-1));
  }
};

// Length of the leading run of complete, readable records.
std::size_t goodLength(const std::string& bytes) {
  MemoryBuf buf(bytes);
  std::istream in(&buf);
  std::size_t good = 0;
  while (good < bytes.size()) {
    if (readRecordItem(in).is_discarded()) break;
    const auto pos = in.tellg();
    good = pos < 0 ? bytes.size() : std::size_t(pos);
  }
  return good;
}

std::string utcStamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// Writes the bytes about to be cut to a new file beside the log. 0 or the system's error code.
int saveTornTail(const std::string& path, const std::string& tail, std::string& saved) {
  const std::string base = path + ".damaged-" + utcStamp();
  int rc = 0;
  intptr_t handle = -1;
  for (int n = 1; n <= 100; ++n) {
    saved = n == 1 ? base : base + "-" + std::to_string(n);
    rc = os::createExclusive(saved, os::Access::shared, handle);
    if (rc != EEXIST) break;
  }
  if (rc != 0) return rc;
  std::size_t done = 0;
  while (rc == 0 && done < tail.size()) {
    std::size_t written = 0;
    rc = os::writeSome(handle, tail.data() + done, tail.size() - done, written);
    done += written;
  }
  if (rc == 0) rc = os::flushToDisk(handle);
  const int close_rc = os::closeFile(handle);
  if (rc == 0) rc = close_rc;
  if (rc != 0) os::removeFile(saved);
  return rc;
}

Error logError(std::string text) { return makeError(FailureKind::driver_error, std::move(text)); }

}  // namespace

json readRecordItem(std::istream& in) { return readCborItemBounded(in); }

Result<Unit> appendRecordLog(const std::string& path, const json& record) {
  // A record the reader would refuse must never enter the log: the next append would cut it.
  if (jsonDepth(record) > kMaxJsonDepth) return logError("record too deeply nested for record log: " + path);

  os::LockedFile file;
  if (int rc = file.open(path)) {
    return logError("could not open record log for append: " + path + " (" + os::errorMessage(rc) + ")");
  }

  std::string content;
  bool too_large = false;
  if (int rc = file.readAll(content, kMaxDocumentBytes, too_large)) {
    return logError("could not open record log for append: " + path + " (" + os::errorMessage(rc) + ")");
  }
  if (too_large) return logError("record log too large to check: " + path);

  const std::size_t good = goodLength(content);
  if (good < content.size()) {
    std::string saved;
    if (int rc = saveTornTail(path, content.substr(good), saved)) {
      return logError("could not save torn record-log tail of " + path + " (" + os::errorMessage(rc) + ")");
    }
    if (int rc = file.truncate(good)) {
      os::removeFile(saved);
      return logError("could not truncate torn record-log tail: " + path + " (" + os::errorMessage(rc) + ")");
    }
  }

  if (!file.writable()) {
    return logError("could not open record log for append: " + path + " (" + os::errorMessage(EACCES) + ")");
  }
  const std::vector<uint8_t> bytes = json::to_cbor(record);
  if (int rc = file.append(reinterpret_cast<const char*>(bytes.data()), bytes.size())) {
    return logError("append to record log failed: " + path + " (" + os::errorMessage(rc) + ")");
  }
  return Unit{};
}

std::vector<json> readRecordLog(const std::string& path) { return readRecordLogChecked(path).records; }

RecordLogRead readRecordLogChecked(const std::string& path) {
  RecordLogRead read;
  std::error_code ec;
  read.exists = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  if (!read.exists) return read;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    read.damage = "cannot be opened: " + os::errorMessage(errno);
    return read;
  }
  std::string content;
  char chunk[65536];
  bool larger = false;
  while (file.read(chunk, sizeof chunk), file.gcount() > 0) {
    content.append(chunk, std::size_t(file.gcount()));
    if (content.size() > kMaxDocumentBytes) {
      larger = true;
      content.resize(kMaxDocumentBytes);
      break;
    }
  }
  MemoryBuf buf(content);
  std::istream in(&buf);
  std::size_t good = 0;
  while (good < content.size()) {
    std::string why;
    json item = readCborItemBounded(in, why);
    if (item.is_discarded()) {
      if (isContentRefusal(why)) read.refusal = why;
      break;
    }
    read.records.push_back(std::move(item));
    const auto pos = in.tellg();
    good = pos < 0 ? content.size() : std::size_t(pos);
  }
  if (good < content.size()) {
    read.damage = "unreadable from byte " + std::to_string(good) + " of " + std::to_string(content.size());
    if (!read.refusal.empty()) read.damage += ": " + read.refusal;
  } else if (larger) {
    read.damage = "larger than 1 GiB: read up to byte " + std::to_string(good);
  }
  return read;
}

}  // namespace xk
