#include "records/owner_lock.h"

#include <filesystem>
#include <system_error>

#include "core/owner_lock_file.h"
#include "core/platform.h"

namespace xk {

JournalLock::~JournalLock() { os::releaseLockFile(m_handle); }

OwnerLockResult acquireOwnerLock(const std::string& path) {
  OwnerLockResult result;
  intptr_t handle = -1;
  const int rc = os::tryLockFile(path, true, handle);
  if (rc == 0) {
    result.lock = std::make_shared<JournalLock>(handle);
  } else if (rc == os::kLockHeld) {
    result.error = "another process holds it";
  } else {
    result.error = os::errorMessage(rc);
  }
  return result;
}

bool ownerLockHeld(const std::string& path) {
  intptr_t handle = -1;
  const int rc = os::tryLockFile(path, false, handle);
  if (rc == 0) {
    os::releaseLockFile(handle);
    return false;
  }
  return rc == os::kLockHeld;
}

std::string workerLockPath(const std::string& part_path) { return part_path + ".lock"; }

bool partsFolderInUse(const std::string& parts_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(parts_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".lock") continue;
    std::error_code status_ec;
    if (!fs::is_regular_file(it->symlink_status(status_ec))) continue;
    if (ownerLockHeld(it->path().string())) return true;
  }
  return false;
}

}  // namespace xk
