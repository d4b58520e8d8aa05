/*
 * Keeps a user's settings and secrets as small files in one directory, which dataDir locates and
 * creates and whose path the other file functions take. Readers load a bounded part of a file and
 * pick out trimmed lines; a file that cannot be opened reads as empty text, so a read failure is
 * not reported. Writers hand the full new content to atomicReplace and return its result, except
 * for contributorId, which drops it. The token and the signing material are written owner-only,
 * and the buffers assembled for them are wiped.
 */
#include "core/local_store.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/atomic_replace.h"
#include "core/platform.h"
#include "core/secure_wipe.h"
#include "core/sha256.h"

namespace xk {
namespace {

// The one-value files are tiny; a larger file is read only this far.
constexpr std::streamsize kReadCap = 64 * 1024;

std::string readCapped(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text(static_cast<size_t>(kReadCap), '\0');
  // A file shorter than the cap makes read set the stream's fail state, so the length comes from
  // gcount and not from the stream's state.
  in.read(text.data(), kReadCap);
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

// Removing '\r' lets files with CRLF line ends read the same. Tabs stay, unlike in isSpace.
void trimTrailing(std::string& line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
}

// Line number index (0-based) of text, trimmed; empty when there is no such line.
std::string lineOf(const std::string& text, int index) {
  size_t start = 0;
  for (int i = 0; i < index; ++i) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string::npos) return {};
    start = nl + 1;
  }
  // start is at most text.size(), which substr accepts: in "a\nb\n" index 1 gives "b", index 2
  // starts at 4 and gives an empty line, and index 3 has already returned above.
  const size_t nl = text.find('\n', start);
  std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
  trimTrailing(line);
  return line;
}

std::string readFirstLine(const std::string& dir, const char* name) {
  return lineOf(readCapped(os::joinPath(dir, name)), 0);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool isContributorId(const std::string& word) {
  if (word.size() != 32) return false;
  for (char c : word) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string envOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? std::string(value) : fallback;
}

Result<std::string> dataDir() {
  // envOr treats an empty variable as unset, so an empty XK_DATA_DIR falls through to the next
  // candidates.
  std::string dir = envOr("XK_DATA_DIR", "");
  if (dir.empty()) {
    std::string base = envOr("LOCALAPPDATA", "");
    if (base.empty()) base = envOr("XDG_DATA_HOME", "");
    if (base.empty()) {
      const std::string home = envOr("HOME", "");
      if (!home.empty()) base = os::joinPath(home, ".local/share");
    }
    if (base.empty()) {
      return makeError(FailureKind::unsupported, "none of XK_DATA_DIR, LOCALAPPDATA, XDG_DATA_HOME and HOME is set");
    }
    dir = os::joinPath(base, "quenvale");
  }
  if (const int code = os::makeDirectories(dir, os::Access::owner_only); code != 0) {
    return makeError(FailureKind::driver_error, "cannot create local store " + dir + ": " + os::errorMessage(code));
  }
  return dir;
}

std::string runsDir(const std::string& dir) { return os::joinPath(dir, "runs"); }

bool isBearerToken(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
    if (!ok) break;
    ++i;
  }
  // At least one character must come before the padding, and '=' may stand only at the end: "ab=="
  // passes, while "", "==" and "a=b" fail.
  if (i == 0) return false;
  while (i < text.size() && text[i] == '=') ++i;
  return i == text.size();
}

std::string readToken(const std::string& dir) {
  std::string raw = readCapped(os::joinPath(dir, "token"));
  std::string token = lineOf(raw, 0);
  // raw holds a second copy of the secret, so it is wiped once the line is copied out. A malformed
  // token is wiped too, and the function relies on that leaving it empty for the caller.
  secureWipe(raw);
  if (!isBearerToken(token)) secureWipe(token);
  return token;
}

Result<Unit> writeToken(const std::string& dir, const std::string& token) {
  std::string content = token + "\n";
  // The result is held in r so that content is wiped whether the write succeeded or failed.
  Result<Unit> r = atomicReplace(os::joinPath(dir, "token"), content, os::Access::owner_only);
  secureWipe(content);
  return r;
}

std::string readVersionSkipped(const std::string& dir) { return readFirstLine(dir, "version_skipped"); }

Result<Unit> writeVersionSkipped(const std::string& dir, const std::string& version) {
  return atomicReplace(os::joinPath(dir, "version_skipped"), version + "\n");
}

std::string contributorId(const std::string& dir) {
  const std::string path = os::joinPath(dir, "contributor_id");
  const std::string text = readCapped(path);
  // Takes the first whitespace-delimited word and ignores what follows it, so an id with leading
  // blanks or a trailing newline is still accepted.
  size_t start = 0;
  while (start < text.size() && isSpace(text[start])) ++start;
  size_t end = start;
  while (end < text.size() && !isSpace(text[end])) ++end;
  std::string word = text.substr(start, end - start);
  if (isContributorId(word)) return word;

  static const char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string id(32, '0');
  // The low four bits select one of the 16 digits, so 32 digits carry 128 bits. If the write below
  // fails, the next call finds no valid id and makes a different one.
  for (char& c : id) c = kHex[random() & 0xF];
  (void)atomicReplace(path, id);
  return id;
}

bool readLocalOnly(const std::string& dir) {
  const std::string path = os::joinPath(dir, "local_only");
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing. It then reads as
  // an empty line, which is not "off", and the setting is on; an empty or unreadable file gives
  // the same answer.
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status)) return false;
  return readFirstLine(dir, "local_only") != "off";
}

Result<Unit> writeLocalOnly(const std::string& dir, bool on) {
  return atomicReplace(os::joinPath(dir, "local_only"), on ? "on\n" : "off\n");
}

ReportSig readReportSig(const std::string& dir) {
  std::string raw = readCapped(os::joinPath(dir, "report_sig"));
  // A file with a single line yields an empty seed, so a caller has to check both fields.
  ReportSig sig{lineOf(raw, 0), lineOf(raw, 1)};
  secureWipe(raw);
  return sig;
}

Result<Unit> writeReportSig(const std::string& dir, const std::string& cert, const std::string& seed) {
  std::string content = cert + "\n" + seed + "\n";
  Result<Unit> r = atomicReplace(os::joinPath(dir, "report_sig"), content, os::Access::owner_only);
  secureWipe(content);
  return r;
}

std::string hostIdOf(const std::string& guid) {
  if (guid.empty()) return {};
  // The prefix is part of the hashed text, so changing it would change the identifier of every
  // machine.
  return sha256Hex("xk-host-v1:" + guid);
}

std::string hostId() { return hostIdOf(os::machineGuid()); }

}  // namespace xk
