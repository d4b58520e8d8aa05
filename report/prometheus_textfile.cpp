#include "report/prometheus_textfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "core/atomic_replace.h"
#include "core/clock.h"
#include "core/texts.h"

namespace xk {

namespace {

constexpr int kAttempts = 3;
constexpr int64_t kRetryDelayMs = 150;

}  // namespace

bool writeTextfileAtomically(const std::string& path, const std::string& text, const TextfileWrite& write) {
  std::string error;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    Result<Unit> written = write ? write(path, text) : atomicReplace(path, text);
    if (written) return true;
    error = written.error().context;
    if (attempt < kAttempts) clock().sleepMs(kRetryDelayMs);
  }
  std::fprintf(stderr, tr("cli.monitor.write_failed"), path.c_str(), error.c_str());
  std::fputs("\n", stderr);
  struct stat named {};
  if (::stat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode)) {
    std::fputs(::unlink(path.c_str()) == 0 ? tr("cli.monitor.stale_removed") : tr("cli.monitor.stale_kept"), stderr);
    std::fputs("\n", stderr);
  }
  return false;
}

}  // namespace xk
