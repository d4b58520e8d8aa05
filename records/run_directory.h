// Operations on a run's output directory that need no recorder: the probe before a run, the move of
// worker telemetry into place, and the scans that tell a left run from a live one.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"
#include "records/run_options.h"
#include "records/run_paths.h"

namespace xk {

// Proves before a run that the output directory takes the run's files: creates a scratch parts
// folder (and the missing parents of the output directory), writes 64 KiB into it and one byte beside
// the run file, and removes what it made. The output directory itself stays. Errors (driver_error):
// the system's message when a folder cannot be created, else the first failed write's text.
Result<Unit> probeOutputDirectory(const RunOptions& options);

// Moves the workers' streams "part-<i>.cbor.telemetry.cbor" and "part-group.cbor.telemetry.cbor" of
// a parts folder to telemetryPath(base, i) and telemetryPath(base, -1). Middles other than "group"
// or one to four digits are left alone; failed moves are ignored.
void moveWorkerTelemetry(const std::filesystem::path& parts_dir, const std::filesystem::path& base);

// Creates the parts folder of paths; a name that is taken is never reused: with automatic naming
// (redraw set) new random parts are drawn, otherwise it is an error. Missing parents of the output
// directory are created. The returned paths are the ones whose parts folder this call created.
Result<RunPaths> createPartsFolder(RunPaths paths, bool redraw);

// Scans of one directory for runs whose process is gone (stems are the entry's path without its
// suffix). Only entries owned by this user and not links are taken.
// Parts folders that no live process of the run holds (partsFolderInUse) and whose run file is
// missing, or was made by crash recovery (the "recovered" marker) before a part document newer than
// the marker arrived (partsGainedSinceRecovery).
std::vector<std::string> findOrphanPartsDirs(const std::filesystem::path& dir);
// Whether the parts folder holds the "recovered" marker and a part document written after it.
bool partsGainedSinceRecovery(const std::filesystem::path& parts_dir);
// Marks a parts folder as made into its run file by crash recovery (the "recovered" marker, written
// after the run file). False when the marker could not be written.
bool markPartsRecovered(const std::filesystem::path& parts_dir);
// Stems of runs whose run file was written but whose parts folder stayed: this user's parts folders
// that no live process holds, beside an existing run file, not made into that run file by crash
// recovery (no "recovered" marker). A run killed between its run file and the end of its run
// directory leaves this; so does a run that kept its parts as the evidence of a failed worker.
std::vector<std::string> findPartsBesideRunFiles(const std::filesystem::path& dir);
// Label files whose run file is missing and whose parts folder no live process holds.
std::vector<std::string> findLabelledOrphans(const std::filesystem::path& dir);
// Parts folders and label files without a run file that fail the ownership test; a run with both is
// counted once.
int countForeignRuns(const std::filesystem::path& dir);
// This user's parts folders without a run file that a live process of their run still holds
// (partsFolderInUse): runs still going, or whose processes have not all ended yet.
int countRunsInUse(const std::filesystem::path& dir);
// The documents of a parts folder as JSON texts: every "*.cbor" regular file owned by this user
// except journals ("*.progress.cbor") and telemetry streams ("*.telemetry.cbor"); unreadable files
// are skipped; "part-inventory.cbor" comes first, the others follow by name.
std::vector<std::string> collectPartDocuments(const std::filesystem::path& parts_dir);
// The same documents, each checked against the digest written with it (part_digest.h): a part that
// fails, or carries no digest, is left out and named.
struct CheckedPartDocuments {
  std::vector<std::string> texts;       // as collectPartDocuments, digest members removed
  std::vector<std::string> refused;     // file names of the parts left out
  std::vector<std::string> undigested;  // those of them that carry no digest
};
CheckedPartDocuments collectCheckedPartDocuments(const std::filesystem::path& parts_dir);

// Removes what killed runs leave and nothing else reads, in dir and in its parts folders that no
// live process holds: temporary files of interrupted atomic writes ("<name>.tmp.<pid>-<n>") whose
// writer is no longer running (in dir itself only those of "*.cbor" and "*.cbor.probe" files), the files of the output-folder probe ("<stem>.run.cbor.probe" and a
// scratch parts folder holding the "probe" marker), and parts folders that hold no journal (inside,
// or "<stem>.progress.cbor" beside), no part document and no telemetry stream, and whose run has no
// label file waiting for recovery; and the workers' published clocks ("<journal>.clock") of runs no
// live process holds, beside the run, in its parts folder or in the folder recovery kept under its
// ".recovered" name (which also loses its dead temporaries). Only entries of this user are touched,
// links are never followed.
// Answers how many files and folders (a folder counts once) were removed.
int removeLeftovers(const std::filesystem::path& dir);

}  // namespace xk
