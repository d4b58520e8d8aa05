#include "records/owner_lock.h"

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

}  // namespace xk
