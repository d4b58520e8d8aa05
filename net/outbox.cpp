#include "net/outbox.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "core/atomic_replace.h"
#include "core/bounded_json.h"

namespace xk {

namespace fs = std::filesystem;

namespace {

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool readWholeFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return false;
  out = buf.str();
  return true;
}

std::string randomHex16() {
  std::random_device rd;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(rd() & 0xffffu));
  return buf;
}

std::string withUniqueStem(const std::string& name) {
  size_t dot = name.find('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string rest = dot == std::string::npos ? "" : name.substr(dot);
  return stem + "-" + randomHex16() + rest;
}

bool hasStringMember(const std::string& body, const char* member) {
  nlohmann::json doc = parseJsonBounded(body);
  if (!doc.is_object()) return false;
  auto it = doc.find(member);
  return it != doc.end() && it->is_string();
}

// The integrity hash of bytes that are one whole CBOR document carrying one; empty for anything else
// (a stream of records, a document without a seal, bytes that do not read).
std::string sealedHashOf(const std::string& bytes) {
  std::istringstream in(bytes);
  const nlohmann::json doc = readCborItemBounded(in);
  if (!doc.is_object() || in.peek() != std::char_traits<char>::eof()) return "";
  const auto integrity = doc.find("integrity");
  if (integrity == doc.end() || !integrity->is_object()) return "";
  const auto hash = integrity->find("hash");
  return hash != integrity->end() && hash->is_string() && !hash->get_ref<const std::string&>().empty()
             ? hash->get<std::string>()
             : "";
}

// The queued entry that already holds what bytes hold: the same bytes, or a document with the same
// integrity hash (seal_hash, when not empty). Empty when there is none. An entry that cannot be read
// (one deleted meanwhile) holds nothing.
std::string queuedCopyOf(const std::string& outbox_dir, const std::string& bytes, const std::string& seal_hash) {
  for (const std::string& queued : listOutbox(outbox_dir)) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(queued, ec);
    if (ec || size > kMaxDocumentBytes) continue;
    // A telemetry stream carries no seal: only its very bytes make it the same.
    const bool may_be_sealed = !seal_hash.empty() && !endsWith(queued, ".telemetry.cbor");
    if (size != bytes.size() && !may_be_sealed) continue;
    std::string held;
    if (!readWholeFile(queued, held)) continue;
    if (held == bytes || (may_be_sealed && sealedHashOf(held) == seal_hash)) return queued;
  }
  return "";
}

const char* endpointFor(const std::string& name) {
  if (endsWith(name, ".diag.cbor")) return "/v1/diag";
  if (endsWith(name, ".telemetry.cbor")) return "/v1/telemetry";
  return "/v1/runs";
}

std::string bodyExcerpt(const std::string& body) {
  std::string out;
  for (char c : body) {
    if (out.size() == 160) {
      out += "...";
      break;
    }
    out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  }
  if (out.size() == 160) out += "...";
  size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  size_t last = out.find_last_not_of(' ');
  return out.substr(first, last - first + 1);
}

std::string stripTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

Result<Unit> enqueueOutbox(const std::string& outbox_dir, const std::string& source, std::string* queued_path,
                           const std::string& name_override) {
  std::error_code ec;
  fs::create_directories(outbox_dir, ec);
  if (ec) return makeError(FailureKind::driver_error, "cannot create outbox " + outbox_dir + ": " + ec.message());
  std::string name = name_override.empty() ? fs::path(source).filename().string() : name_override;
  if (fs::path(name).extension() != ".cbor") name = fs::path(name).replace_extension(".cbor").string();
  std::string bytes;
  if (!readWholeFile(source, bytes))
    return makeError(FailureKind::driver_error, "cannot enqueue " + source + ": cannot read it");
  // One record is one entry: queued again (a second upload while the server is down), it would
  // reach the server twice.
  if (std::string queued = queuedCopyOf(outbox_dir, bytes, sealedHashOf(bytes)); !queued.empty()) {
    if (queued_path != nullptr) *queued_path = queued;
    return Unit{};
  }
  fs::path target = fs::path(outbox_dir) / name;
  if (fs::exists(target, ec)) {
    // Drawn again while taken, so a queued file is never replaced.
    do {
      target = fs::path(outbox_dir) / withUniqueStem(name);
    } while (fs::exists(target, ec));
  }
  Result<Unit> written = atomicReplace(target.string(), bytes);
  if (!written) return makeError(FailureKind::driver_error, "cannot enqueue " + source + ": " + written.error().context);
  if (queued_path != nullptr) *queued_path = target.string();
  return Unit{};
}

std::vector<std::string> listOutbox(const std::string& outbox_dir) {
  std::vector<std::string> files;
  std::error_code ec;
  fs::directory_iterator it(outbox_dir, ec);
  if (ec) return files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->path().extension() != ".cbor") continue;
    files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

int32_t outboxCount(const std::string& outbox_dir) { return static_cast<int32_t>(listOutbox(outbox_dir).size()); }

OutboxFlushResult flushOutbox(const std::string& outbox_dir, const std::string& server, const std::string& contributor,
                              const HttpPoster& poster, const std::string& token) {
  OutboxFlushResult result;
  std::vector<std::string> files = listOutbox(outbox_dir);
  std::string base = stripTrailingSlashes(server);
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i];
    std::string name = fs::path(path).filename().string();
    std::string bytes;
    if (!readWholeFile(path, bytes)) {
      ++result.kept;
      result.reason = "could not read " + name;
      continue;
    }
    if (bytes.empty()) {
      std::error_code ec;
      fs::remove(path, ec);
      continue;
    }
    bool telemetry = endsWith(name, ".telemetry.cbor");
    size_t run_mark = name.find(".run.");
    if (telemetry && run_mark != std::string::npos) {
      std::error_code ec;
      if (fs::exists(fs::path(outbox_dir) / (name.substr(0, run_mark) + ".run.cbor"), ec)) {
        ++result.kept;
        continue;
      }
    }
    std::string url = base + endpointFor(name);
    Result<HttpResponse> answer =
        poster ? poster(url, bytes, uploadHeaders(url, "X-XK-Contributor", contributor, token), "application/cbor")
               : Result<HttpResponse>(makeError(FailureKind::unsupported, "no transport"));
    if (!answer) {
      result.reason = "transport failure: " + answer.error().context;
      result.kept += static_cast<int32_t>(files.size() - i);
      return result;
    }
    int32_t s = answer->status;
    const std::string& b = answer->body;
    if (s >= 200 && s <= 299 && hasReportHash(b)) {
      std::error_code ec;
      fs::remove(path, ec);
      ++result.sent;
      continue;
    }
    bool refused = s == 409 || s == 415 || s == 422 || (s == 400 && hasDetail(b)) ||
                   ((s == 404 || s == 413) && telemetry);
    if (refused) {
      std::error_code ec;
      fs::path rejected = fs::path(outbox_dir) / "rejected";
      fs::create_directories(rejected, ec);
      fs::rename(path, rejected / name, ec);
      ++result.rejected;
      std::string note = name + ": " + describeHttpStatus(s, b);
      result.reason = note;
      result.rejected_notes.push_back(note);
      continue;
    }
    bool retry = s == 408 || s == 413 || s == 429 || !((s >= 200 && s <= 299) || (s >= 400 && s <= 499));
    result.reason = describeHttpStatus(s, b);
    if (retry) {
      ++result.kept;
      continue;
    }
    result.kept += static_cast<int32_t>(files.size() - i);
    return result;
  }
  return result;
}

std::string describeHttpStatus(int32_t status, const std::string& body) {
  std::string text = "HTTP " + std::to_string(status);
  if (status >= 200 && status <= 299) {
    text += " (not a quenvale server's answer)";
  } else if (status == 413) {
    text += " (payload too large -- raise the server/proxy body limit)";
  } else if (status == 429) {
    text += " (rate-limited)";
  } else if (status == 408) {
    text += " (request timeout)";
  }
  std::string excerpt = bodyExcerpt(body);
  if (!excerpt.empty()) text += ": " + excerpt;
  return text;
}

std::string uploadSummaryText(const OutboxFlushResult& r, const std::string& server, const std::string& queue) {
  if (r.kept == 0 && r.rejected == 0) return "Upload: sent " + std::to_string(r.sent) + " to " + server + ".";
  std::string text = "Upload to " + server + ": sent " + std::to_string(r.sent) + " of " +
                     std::to_string(r.sent + r.rejected + r.kept) + ".";
  if (r.kept > 0) {
    text += "\n  NOT SENT: " + std::to_string(r.kept) + " kept in the queue (will retry).";
    text += "\n    reason: " + (r.reason.empty() ? std::string("server/transport failure") : r.reason);
    text += "\n    queue : " + queue;
    text += "\n    retry : quenvale upload   (also flushes automatically on the next run)";
  }
  if (r.rejected > 0) {
    text += "\n  REJECTED by the server: " + std::to_string(r.rejected) + " moved to outbox/rejected/ (NOT retried):";
    for (const std::string& note : r.rejected_notes) text += "\n    - " + note;
  }
  return text;
}

bool hasReportHash(const std::string& body) { return hasStringMember(body, "report_hash"); }
bool hasDetail(const std::string& body) { return hasStringMember(body, "detail"); }

}  // namespace xk
