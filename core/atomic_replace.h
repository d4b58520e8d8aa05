// Whole-file writes that a crash or a concurrent reader never sees half done.
#pragma once

#include <functional>
#include <string>

#include "core/platform.h"
#include "core/result.h"

namespace xk {

// path + ".tmp." + process id + "-" + a per-process sequence number (atomically incremented per call).
std::string tempPathFor(const std::string& path);

// Writes bytes to an exclusive temporary file beside path, flushes it to the disk and renames it over
// path, retrying the rename every 20 ms for up to 2 s while the target is busy. On success path holds
// exactly bytes; on failure path is untouched and no temporary file is left (errors are driver_error).
// owner_only files are created readable by this user alone.
Result<Unit> atomicReplace(const std::string& path, const std::string& bytes,
                           os::Access access = os::Access::shared);

// Writes bytes as a new file that replaces nothing: through a flushed temporary file as atomicReplace,
// then moved to path, or, when that name is taken, to path with "-2", "-3", ... put before suffix
// (the end of path's name that stays last; inserted at the very end when path does not end with it).
// Answers the path written; on failure nothing is left behind.
Result<std::string> atomicCreateNumbered(const std::string& path, const std::string& suffix, const std::string& bytes);

// The rename step (from, to) -> OS error code; atomicReplace uses os::replaceFile.
using ReplaceStep = std::function<int(const std::string& from, const std::string& to)>;
// atomicReplace with its rename step supplied, so a failing or busy rename can be driven.
Result<Unit> atomicReplaceWith(const std::string& path, const std::string& bytes, os::Access access,
                               const ReplaceStep& replace);

}  // namespace xk
