// The lock that marks a run as alive: an exclusive lock on "owner.lock" in the run's parts folder,
// held from the run's preparation until the recorder lets go or the process ends. Another process
// that finds the lock held leaves the run alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace xk {

// One held lock; releasing the last reference closes the handle and drops the lock.
class JournalLock {
 public:
  explicit JournalLock(intptr_t handle) : m_handle(handle) {}
  ~JournalLock();
  JournalLock(const JournalLock&) = delete;
  JournalLock& operator=(const JournalLock&) = delete;

 private:
  intptr_t m_handle;
};

// Creates the lock file when absent and takes its lock without waiting. On failure the error holds
// the system's reason ("another process holds it" when the lock is taken).
struct OwnerLockResult {
  std::shared_ptr<JournalLock> lock;  // null on failure
  std::string error;
};
OwnerLockResult acquireOwnerLock(const std::string& path);

// True exactly when another holder (another process, or another handle in this one) has the lock.
// A missing or unopenable file answers false; the probe takes and drops a lock of its own, which
// never disturbs a lock this process holds.
bool ownerLockHeld(const std::string& path);

// The lock a worker process holds while it runs, beside its part file: part_path + ".lock". A worker
// that outlives the collecting process keeps its run alive through it.
std::string workerLockPath(const std::string& part_path);

// Whether some process of a run still holds a lock in its parts folder: "owner.lock" (the collecting
// process) or any other "*.lock" regular file directly inside (its workers). A missing folder is not.
bool partsFolderInUse(const std::string& parts_dir);

}  // namespace xk
