#include "records/run_directory.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/atomic_replace.h"
#include "core/owner_lock_file.h"
#include "core/platform.h"
#include "records/cbor_document.h"
#include "records/owner_lock.h"

namespace xk {
namespace fs = std::filesystem;

namespace {

// Stems are drawn from 65,536 values; this many taken names in a row means something else is wrong.
constexpr int kMaxDraws = 16;

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

void removeTree(const fs::path& dir) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ec || !present(dir)) return;
  }
}

}  // namespace

Result<RunPaths> createPartsFolder(RunPaths paths, bool redraw) {
  if (!paths.output_dir.empty()) {
    if (int rc = os::makeDirectories(paths.output_dir.string(), os::Access::shared)) {
      return makeError(FailureKind::driver_error, os::errorMessage(rc));
    }
  }
  for (int draw = 0;; ++draw) {
    std::error_code ec;
    if (fs::create_directory(paths.parts_dir, ec)) return paths;
    if (ec) return makeError(FailureKind::driver_error, ec.message());
    if (!redraw || draw + 1 >= kMaxDraws) return makeError(FailureKind::driver_error, os::errorMessage(EEXIST));
    paths = automaticRunPaths(paths.start_ms, paths.output_dir.string(), paths.run_label, drawRunRandom());
  }
}

Result<Unit> probeOutputDirectory(const RunOptions& options) {
  const int64_t now = unixMsNow();
  RunPaths scratch =
      options.automatic_name
          ? automaticRunPaths(now, options.output_dir,
                              options.run_label.empty() ? options.default_label : options.run_label, drawRunRandom())
          : explicitRunPaths(now, options.explicit_run_path);
  Result<RunPaths> created = createPartsFolder(scratch, options.automatic_name);
  if (!created) return created.error();
  scratch = *created;

  const std::string stream = (scratch.parts_dir / (std::string(kGroupPartName) + kTelemetrySuffix)).string();
  Result<Unit> first = atomicReplace(stream, std::string(65536, '\0'));
  removeTree(scratch.parts_dir);
  if (first) {
    const std::string probe = scratch.run_file.string() + ".probe";
    first = atomicReplace(probe, "x");
    os::removeFile(probe);
  }
  return first;
}

void moveWorkerTelemetry(const fs::path& parts_dir, const fs::path& base) {
  static const std::string kPrefix = "part-";
  static const std::string kSuffix = std::string(".cbor") + kTelemetrySuffix;
  std::error_code ec;
  std::vector<std::pair<fs::path, int32_t>> moves;
  for (fs::directory_iterator it(parts_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= kPrefix.size() + kSuffix.size()) continue;
    if (name.compare(0, kPrefix.size(), kPrefix) != 0 || !endsWith(name, kSuffix)) continue;
    const std::string middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    int32_t index = -1;
    if (middle != "group") {
      if (middle.size() > 4 || middle.find_first_not_of("0123456789") != std::string::npos) continue;
      index = std::stoi(middle);
    }
    moves.emplace_back(it->path(), index);
  }
  for (const auto& [from, index] : moves) {
    std::error_code move_ec;
    fs::rename(from, telemetryPath(base, index), move_ec);
  }
}

namespace {

// Visits every entry of dir whose full path ends with suffix; stem is that path without the suffix.
template <typename Visit>
void forEachSuffixed(const fs::path& dir, const char* suffix, Visit visit) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    if (path.empty() || !endsWith(path, suffix)) continue;
    visit(it->path(), path.substr(0, path.size() - std::string_view(suffix).size()));
  }
}

bool isDirectoryEntry(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

bool isRegularEntry(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

bool leftBehind(const std::string& stem) {
  return !present(stem + kRunFileSuffix) &&
         !ownerLockHeld((fs::path(stem + kPartsFolderSuffix) / kOwnerLockName).string());
}

}  // namespace

std::vector<std::string> findOrphanPartsDirs(const fs::path& dir) {
  std::vector<std::string> stems;
  forEachSuffixed(dir, kPartsFolderSuffix, [&](const fs::path& entry, const std::string& stem) {
    if (isDirectoryEntry(entry) && os::ownedByCurrentUser(entry.string()) && leftBehind(stem)) stems.push_back(stem);
  });
  return stems;
}

std::vector<std::string> findLabelledOrphans(const fs::path& dir) {
  std::vector<std::string> stems;
  forEachSuffixed(dir, kLabelFileSuffix, [&](const fs::path& entry, const std::string& stem) {
    if (isRegularEntry(entry) && os::ownedByCurrentUser(entry.string()) && leftBehind(stem)) stems.push_back(stem);
  });
  return stems;
}

int countForeignRuns(const fs::path& dir) {
  int count = 0;
  forEachSuffixed(dir, kPartsFolderSuffix, [&](const fs::path& entry, const std::string& stem) {
    if (!os::ownedByCurrentUser(entry.string()) && !present(stem + kRunFileSuffix)) ++count;
  });
  forEachSuffixed(dir, kLabelFileSuffix, [&](const fs::path& entry, const std::string& stem) {
    if (!os::ownedByCurrentUser(entry.string()) && !present(stem + kRunFileSuffix) &&
        !present(stem + kPartsFolderSuffix)) {
      ++count;
    }
  });
  return count;
}

std::vector<std::string> collectPartDocuments(const fs::path& parts_dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(parts_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.string().empty() || path.extension() != ".cbor") continue;
    const std::string inner = path.stem().extension().string();
    if (inner == ".progress" || inner == ".telemetry") continue;
    if (!isRegularEntry(path) || !os::ownedByCurrentUser(path.string())) continue;
    files.push_back(path);
  }
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    const bool a_inventory = a.filename() == kInventoryPartName;
    const bool b_inventory = b.filename() == kInventoryPartName;
    if (a_inventory != b_inventory) return a_inventory;
    return a.filename() < b.filename();
  });
  std::vector<std::string> texts;
  for (const fs::path& file : files) {
    std::string text = loadRunJson(file.string());
    if (!text.empty()) texts.push_back(std::move(text));
  }
  return texts;
}

}  // namespace xk
