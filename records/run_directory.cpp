/*
 * Claims a run's parts folder, probes the output directory, and sorts what runs left on disk into
 * live, orphaned, recovered and removable. Nothing is remembered between calls: the scans read the
 * state from entry names that share a stem, from the owner lock and from marker files.
 * forEachSuffixed feeds the scans, leftBehind decides what still needs recovery, and
 * partDocumentFiles selects the part documents to be read or compared. markPartsRecovered sets the
 * time that partsGainedSinceRecovery measures parts against, so it belongs after the run file is
 * written. A directory that cannot be listed yields no entries instead of an exception.
 */
#include "records/run_directory.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/atomic_replace.h"
#include "core/owner_lock_file.h"
#include "core/platform.h"
#include "records/cbor_document.h"
#include "records/owner_lock.h"
#include "records/part_digest.h"

namespace xk {
namespace fs = std::filesystem;

namespace {

// Stems are drawn from 65,536 values; this many taken names in a row means something else is wrong.
constexpr int kMaxDraws = 16;

// Follows links, unlike isDirectoryEntry and isRegularEntry below, so a link whose target is gone
// counts as absent.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

// Tries up to ten times without a pause, because an entry that appears during the deletion makes
// remove_all fail. It stops early once the folder is gone, even if an error was reported, and a
// folder that survives all the tries is not reported.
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
    // create_directory answers true only to the call that made the folder, so this one step both
    // tests the name and claims it. A folder that already exists gives false with ec clear, which
    // is what leads on to a redraw.
    if (fs::create_directory(paths.parts_dir, ec)) return paths;
    if (ec) return makeError(FailureKind::driver_error, ec.message());
    // With redraw set, draw runs from 0 to 15: sixteen names are tried and the sixteenth failure
    // ends the loop. Without it the first taken name is already the error.
    if (!redraw || draw + 1 >= kMaxDraws) return makeError(FailureKind::driver_error, os::errorMessage(EEXIST));
    // The start time and label are kept, so only the random part of the name changes between
    // draws.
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
  // The folder that was created may carry a later draw than the name first asked for, so all paths
  // below must come from the returned value.
  scratch = *created;

  // Held and marked so that crash recovery leaves the scratch folder alone while the probe runs and
  // knows it for the probe's when a killed probe left it.
  Result<Unit> first = Unit{};
  {
    OwnerLockResult held = acquireOwnerLock((scratch.parts_dir / kOwnerLockName).string());
    first = atomicReplace((scratch.parts_dir / kProbeMarkerName).string(), "");
    const std::string stream = (scratch.parts_dir / (std::string(kGroupPartName) + kTelemetrySuffix)).string();
    // Skipped when the marker could not be written, so that first keeps the earliest failure. The
    // stream has the name of a real telemetry file, which is why removeLeftovers has to look at
    // the marker before it looks for evidence.
    if (first) first = atomicReplace(stream, std::string(65536, '\0'));
    // Runs whether or not the writes succeeded, and before the block ends, so the lock object
    // outlives the folder it guards.
    removeTree(scratch.parts_dir);
  }
  if (first) {
    const std::string probe = scratch.run_file.string() + ".probe";
    first = atomicReplace(probe, "x");
    // Also runs after a failed write and leaves first alone, so the caller still gets the error of
    // the write.
    os::removeFile(probe);
  }
  return first;
}

void moveWorkerTelemetry(const fs::path& parts_dir, const fs::path& base) {
  static const std::string kPrefix = "part-";
  static const std::string kSuffix = std::string(".cbor") + kTelemetrySuffix;
  std::error_code ec;
  std::vector<std::pair<fs::path, int32_t>> moves;
  // Renaming inside this loop could change what the iterator still returns, so the matches are
  // gathered first and moved afterwards.
  for (fs::directory_iterator it(parts_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Guarantees at least one character between prefix and suffix, which keeps the length computed
    // for middle from wrapping below zero.
    if (name.size() <= kPrefix.size() + kSuffix.size()) continue;
    if (name.compare(0, kPrefix.size(), kPrefix) != 0 || !endsWith(name, kSuffix)) continue;
    // For "part-12.cbor.telemetry.cbor" the name has 27 characters, the prefix 5 and the suffix
    // 20, which leaves the 2 characters "12".
    const std::string middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    int32_t index = -1;
    if (middle != "group") {
      // At most four digits reach std::stoi, so it can neither throw nor overflow.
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
    // The stem keeps the directory in front, so callers can append another suffix to reach the
    // sibling: "/out/a" leads to the label file, the run file and the parts folder of the same
    // run.
    visit(it->path(), path.substr(0, path.size() - std::string_view(suffix).size()));
  }
}

// Looks at the entry itself: a link to a directory answers false, which keeps the scans and the
// deletions from reaching into its target.
bool isDirectoryEntry(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

bool isRegularEntry(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// Part documents: "*.cbor" regular files of this user except journals and telemetry streams;
// "part-inventory.cbor" first, the others by name.
std::vector<fs::path> partDocumentFiles(const fs::path& parts_dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(parts_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.string().empty() || path.extension() != ".cbor") continue;
    // The second extension tells the kinds apart: "part-0.progress.cbor" gives ".progress" and is
    // skipped, while "part-0.cbor" gives an empty one and stays.
    const std::string inner = path.stem().extension().string();
    if (inner == ".progress" || inner == ".telemetry") continue;
    if (!isRegularEntry(path) || !os::ownedByCurrentUser(path.string())) continue;
    files.push_back(path);
  }
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    const bool a_inventory = a.filename() == kInventoryPartName;
    const bool b_inventory = b.filename() == kInventoryPartName;
    if (a_inventory != b_inventory) return a_inventory;
    // This is text order, not number order: "part-10.cbor" comes before "part-2.cbor".
    return a.filename() < b.filename();
  });
  return files;
}

// A held folder is never left behind. Otherwise a missing run file is enough, and with a run file
// present only parts newer than the recovery marker make the run count again.
bool leftBehind(const std::string& stem) {
  const std::string parts = stem + kPartsFolderSuffix;
  if (partsFolderInUse(parts)) return false;
  return !present(stem + kRunFileSuffix) || partsGainedSinceRecovery(parts);
}

// The writer's process id of a temporary file of atomicReplace ("<name>.tmp.<pid>-<n>"), else 0.
uint32_t temporaryWriter(const std::string& name) {
  // The last ".tmp." counts, so a target whose own name contains that text is still split
  // correctly. "a.cbor.tmp.4321-7" leaves the tail "4321-7" and gives 4321.
  const size_t at = name.rfind(".tmp.");
  if (at == std::string::npos) return 0;
  const std::string tail = name.substr(at + 5);
  const size_t dash = tail.find('-');
  // Both numbers must be there, and the first may have at most ten digits, so std::stoull below
  // cannot overflow.
  if (dash == 0 || dash == std::string::npos || dash > 10 || dash + 1 == tail.size()) return 0;
  if (tail.find_first_not_of("0123456789-") != std::string::npos || tail.find('-', dash + 1) != std::string::npos)
    return 0;
  const unsigned long long pid = std::stoull(tail.substr(0, dash));
  // Ten digits can still exceed 32 bits: 9999999999 is answered with 0, the same as a name that
  // does not match.
  return pid > 0 && pid <= 0xFFFFFFFFull ? static_cast<uint32_t>(pid) : 0;
}

// In a shared folder (the temporary folder is one) only temporaries of the run files this program
// writes there are taken: their target ends in ".cbor" or ".cbor.probe". In a parts folder, all.
void removeDeadTemporaries(const fs::path& dir, bool whole_folder, int& removed) {
  std::error_code ec;
  std::vector<fs::path> dead;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const uint32_t writer = temporaryWriter(name);
    // If the process id now belongs to some other running process, the file stays until a later
    // call finds that id free.
    if (writer == 0 || os::processRunning(writer)) continue;
    const std::string target = name.substr(0, name.rfind(".tmp."));
    if (!whole_folder && !endsWith(target, ".cbor") && !endsWith(target, ".cbor.probe")) continue;
    // Deletion waits until the listing is finished, so that it cannot disturb the iteration.
    if (isRegularEntry(it->path()) && os::ownedByCurrentUser(it->path().string())) dead.push_back(it->path());
  }
  for (const fs::path& file : dead) {
    if (os::removeFile(file.string()) == 0) ++removed;
  }
}

// A worker's published clock ("<journal>.clock", and the ".tmp" it is written through) means
// nothing once its writer is gone. Removes those of dir whose journal is named by a stem for which
// writer_gone answers true.
template <typename WriterGone>
void removeDeadClocks(const fs::path& dir, WriterGone writer_gone, int& removed) {
  static const std::string kClock = std::string(kJournalSuffix) + ".clock";
  std::error_code ec;
  std::vector<fs::path> dead;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    std::string stem;
    if (endsWith(path, kClock)) {
      stem = path.substr(0, path.size() - kClock.size());
    } else if (endsWith(path, kClock + ".tmp")) {
      // The 4 is the length of ".tmp". Both "/out/a.progress.cbor.clock" and the same name with
      // ".tmp" added give the stem "/out/a".
      stem = path.substr(0, path.size() - kClock.size() - 4);
    } else {
      continue;
    }
    if (isRegularEntry(it->path()) && os::ownedByCurrentUser(path) && writer_gone(stem)) dead.push_back(it->path());
  }
  for (const fs::path& file : dead) {
    if (os::removeFile(file.string()) == 0) ++removed;
  }
}

// A journal inside or beside, a part document or a telemetry stream: something a run measured.
bool holdsEvidence(const fs::path& parts_dir, const std::string& stem) {
  // partDocumentFiles leaves out journals and telemetry streams, so those need the loop below.
  // That loop goes by name alone, so even a link or another user's file with such a name keeps the
  // folder.
  if (present(stem + kJournalSuffix) || !partDocumentFiles(parts_dir).empty()) return true;
  std::error_code ec;
  for (fs::directory_iterator it(parts_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (endsWith(name, kJournalSuffix) || endsWith(name, kTelemetrySuffix)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> findOrphanPartsDirs(const fs::path& dir) {
  std::vector<std::string> stems;
  forEachSuffixed(dir, kPartsFolderSuffix, [&](const fs::path& entry, const std::string& stem) {
    if (isDirectoryEntry(entry) && os::ownedByCurrentUser(entry.string()) && leftBehind(stem)) stems.push_back(stem);
  });
  return stems;
}

std::vector<std::string> findPartsBesideRunFiles(const fs::path& dir) {
  std::vector<std::string> stems;
  forEachSuffixed(dir, kPartsFolderSuffix, [&](const fs::path& entry, const std::string& stem) {
    if (!isDirectoryEntry(entry) || !os::ownedByCurrentUser(entry.string())) return;
    // Without the marker, partsGainedSinceRecovery answers false, so on an unchanged directory no
    // stem is returned both here and by findOrphanPartsDirs.
    if (!isRegularEntry(stem + kRunFileSuffix) || present(entry / kRecoveredMarkerName)) return;
    if (!partsFolderInUse(entry.string())) stems.push_back(stem);
  });
  return stems;
}

// A run that has both a label file and a parts folder can also be returned by findOrphanPartsDirs,
// so a caller that joins the two lists has to expect the same stem twice.
std::vector<std::string> findLabelledOrphans(const fs::path& dir) {
  std::vector<std::string> stems;
  forEachSuffixed(dir, kLabelFileSuffix, [&](const fs::path& entry, const std::string& stem) {
    if (isRegularEntry(entry) && os::ownedByCurrentUser(entry.string()) && leftBehind(stem)) stems.push_back(stem);
  });
  return stems;
}

int countRunsInUse(const fs::path& dir) {
  int count = 0;
  forEachSuffixed(dir, kPartsFolderSuffix, [&](const fs::path& entry, const std::string& stem) {
    if (isDirectoryEntry(entry) && os::ownedByCurrentUser(entry.string()) && !present(stem + kRunFileSuffix) &&
        partsFolderInUse(entry.string()))
      ++count;
  });
  return count;
}

int countForeignRuns(const fs::path& dir) {
  int count = 0;
  forEachSuffixed(dir, kPartsFolderSuffix, [&](const fs::path& entry, const std::string& stem) {
    // The owner lock is not consulted, so another user's run that is still going counts as well.
    if (!os::ownedByCurrentUser(entry.string()) && !present(stem + kRunFileSuffix)) ++count;
  });
  forEachSuffixed(dir, kLabelFileSuffix, [&](const fs::path& entry, const std::string& stem) {
    // A label with a parts folder beside it is left to the first pass, which keeps one run from
    // counting twice.
    if (!os::ownedByCurrentUser(entry.string()) && !present(stem + kRunFileSuffix) &&
        !present(stem + kPartsFolderSuffix)) {
      ++count;
    }
  });
  return count;
}

std::vector<std::string> collectPartDocuments(const fs::path& parts_dir) {
  std::vector<std::string> texts;
  for (const fs::path& file : partDocumentFiles(parts_dir)) {
    std::string text = loadRunJson(file.string());
    if (!text.empty()) texts.push_back(std::move(text));
  }
  return texts;
}

CheckedPartDocuments collectCheckedPartDocuments(const fs::path& parts_dir) {
  CheckedPartDocuments out;
  for (const fs::path& file : partDocumentFiles(parts_dir)) {
    CheckedPart part = checkPartFile(file.string());
    const std::string name = file.filename().string();
    if (part.state != PartCheck::verified) {
      out.refused.push_back(name);
      // undigested is a subset of refused: a part without a digest is named in both lists, one
      // that failed its check only in refused.
      if (part.state == PartCheck::undigested) out.undigested.push_back(name);
      continue;
    }
    out.texts.push_back(std::move(part.text));
  }
  return out;
}

bool partsGainedSinceRecovery(const fs::path& parts_dir) {
  const fs::path marker = parts_dir / kRecoveredMarkerName;
  if (!isRegularEntry(marker)) return false;
  std::error_code ec;
  const fs::file_time_type recovered = fs::last_write_time(marker, ec);
  if (ec) return false;
  for (const fs::path& file : partDocumentFiles(parts_dir)) {
    std::error_code file_ec;
    const fs::file_time_type written = fs::last_write_time(file, file_ec);
    // The comparison is strict: a part with exactly the marker's time counts as already recovered,
    // and one written a tick later makes the run an orphan again.
    if (!file_ec && written > recovered) return true;
  }
  return false;
}

bool markPartsRecovered(const fs::path& parts_dir) {
  // The marker is empty because only its presence and write time matter. Writing it again moves
  // that time forward, and parts older than the new time no longer count as gained.
  return static_cast<bool>(atomicReplace((parts_dir / kRecoveredMarkerName).string(), ""));
}

int removeLeftovers(const fs::path& dir) {
  int removed = 0;
  removeDeadTemporaries(dir, false, removed);
  forEachSuffixed(dir, kPartsFolderSuffix, [&](const fs::path& entry, const std::string& stem) {
    if (!isDirectoryEntry(entry) || !os::ownedByCurrentUser(entry.string())) return;
    if (partsFolderInUse(entry.string())) return;
    const bool probe = isRegularEntry(entry / kProbeMarkerName);
    // The probe marker is enough by itself, since a killed probe may leave a telemetry stream that
    // holdsEvidence would accept. Without it, a label file or any evidence keeps the folder, and
    // then only dead temporaries and clocks inside are removed.
    if (probe || (!present(stem + kLabelFileSuffix) && !holdsEvidence(entry, stem))) {
      std::error_code ec;
      // remove_all reports failure as the largest uintmax_t value. The folder counts as one
      // removal however many files it held, and only if it is really gone.
      if (fs::remove_all(entry, ec) != static_cast<std::uintmax_t>(-1) && !present(entry)) ++removed;
      return;
    }
    removeDeadTemporaries(entry, true, removed);
    // The folder was found not in use above, so each clock in it has lost its writer and the stem
    // need not be examined.
    removeDeadClocks(entry, [](const std::string&) { return true; }, removed);
  });
  // A folder recovery kept under its ".recovered" name has no writer left.
  forEachSuffixed(dir, (std::string(kPartsFolderSuffix) + ".recovered").c_str(),
                  [&](const fs::path& entry, const std::string&) {
                    // These names end in ".recovered", so the scan above does not match them. The
                    // folder itself is kept here whatever it holds.
                    if (!isDirectoryEntry(entry) || !os::ownedByCurrentUser(entry.string())) return;
                    removeDeadTemporaries(entry, true, removed);
                    removeDeadClocks(entry, [](const std::string&) { return true; }, removed);
                  });
  // Beside the run, the clock of a run none of whose processes is alive.
  removeDeadClocks(
      dir, [](const std::string& stem) { return !partsFolderInUse(stem + kPartsFolderSuffix); }, removed);
  forEachSuffixed(dir, ".run.cbor.probe", [&](const fs::path& entry, const std::string&) {
    if (isRegularEntry(entry) && os::ownedByCurrentUser(entry.string()) && os::removeFile(entry.string()) == 0)
      ++removed;
  });
  return removed;
}

}  // namespace xk
