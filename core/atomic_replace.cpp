#include "core/atomic_replace.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "core/clock.h"
#include "core/write_fault.h"

namespace xk {
namespace {

constexpr size_t kWriteChunk = size_t{1} << 30;
constexpr int64_t kRetryPauseMs = 20;
constexpr int64_t kRetryWindowMs = 2000;

std::atomic<uint32_t> g_sequence{0};

Error fail(const std::string& text) { return makeError(FailureKind::driver_error, text); }

// "<what> <path>: <the system's reason>".
Error failWith(const std::string& what, const std::string& path, int code) {
  return fail(what + " " + path + ": " + os::errorMessage(code));
}

}  // namespace

std::string tempPathFor(const std::string& path) {
  const uint32_t n = g_sequence.fetch_add(1);
  return path + ".tmp." + std::to_string(os::processId()) + "-" + std::to_string(n);
}

Result<Unit> atomicReplace(const std::string& path, const std::string& bytes, os::Access access) {
  return atomicReplaceWith(path, bytes, access, os::replaceFile);
}

Result<std::string> atomicCreateNumbered(const std::string& path, const std::string& suffix, const std::string& bytes) {
  constexpr int kMaxNumber = 9999;
  const bool has_suffix = path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
  const std::string stem = has_suffix ? path.substr(0, path.size() - suffix.size()) : path;
  const std::string tail = has_suffix ? suffix : std::string();
  std::string written;
  Result<Unit> done = atomicReplaceWith(path, bytes, os::Access::shared, [&](const std::string& from, const std::string&) {
    for (int n = 1; n <= kMaxNumber; ++n) {
      const std::string candidate = n == 1 ? path : stem + "-" + std::to_string(n) + tail;
      const int code = os::moveNoReplace(from, candidate);
      if (code == 0) written = candidate;
      if (!os::isNameTakenError(code)) return code;
    }
    return os::moveNoReplace(from, path);
  });
  if (!done) return done.error();
  return written;
}

Result<Unit> atomicReplaceWith(const std::string& path, const std::string& bytes, os::Access access,
                               const ReplaceStep& replace) {
  const std::string temp = tempPathFor(path);
  intptr_t handle = -1;
  if (const int code = injectedWriteError(path); code != 0) return failWith("cannot write", path, code);
  if (const int code = os::createExclusive(temp, access, handle); code != 0) {
    return failWith("cannot create", temp, code);
  }

  size_t done = 0;
  while (done < bytes.size()) {
    size_t written = 0;
    const size_t piece = std::min(kWriteChunk, bytes.size() - done);
    if (const int code = os::writeSome(handle, bytes.data() + done, piece, written); code != 0) {
      os::closeFile(handle);
      os::removeFile(temp);
      return failWith("cannot write", temp, code);
    }
    done += written;
  }
  if (const int code = os::flushToDisk(handle); code != 0) {
    os::closeFile(handle);
    os::removeFile(temp);
    return failWith("cannot flush to the disk", temp, code);
  }
  // A close error after a successful flush can still mean lost data on network file systems.
  if (const int code = os::closeFile(handle); code != 0) {
    os::removeFile(temp);
    return failWith("cannot write", temp, code);
  }

  Clock& clk = clock();
  const int64_t deadline = clk.nowMs() + kRetryWindowMs;
  for (;;) {
    const int code = replace(temp, path);
    if (code == 0) {
      afterCompletedWrite(path);
      return Unit{};
    }
    if (os::isTransientReplaceError(code) && clk.nowMs() < deadline) {
      clk.sleepMs(kRetryPauseMs);
      continue;
    }
    os::removeFile(temp);
    return fail("cannot rename " + temp + " to " + path + ": " + os::errorMessage(code));
  }
}

}  // namespace xk
