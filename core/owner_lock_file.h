// A lock file that marks a resource as alive: one exclusive, non-waiting lock per open handle.
// Locks belong to the open handle, not to the process, so a second handle on the same file in the
// same process is refused like any other holder, and closing it never drops the first one's lock.
// Error codes are the platform's own (errno on Linux), 0 meaning success, as in core/platform.h.
#pragma once

#include <cstdint>
#include <string>

namespace xk::os {

// Opens path for reading and writing (creating it when create is set, otherwise only an existing
// file) and takes the exclusive lock without waiting. 0 with handle set on success; kLockHeld when
// another handle holds the lock (handle then closed); another error code when the file cannot be
// opened or locked.
int tryLockFile(const std::string& path, bool create, intptr_t& handle);
// The error code tryLockFile answers when another holder has the lock.
extern const int kLockHeld;
// Releases the lock and closes the handle.
void releaseLockFile(intptr_t handle);

// Whether path (not followed when it is a link) is owned by this process's user: false for a
// symbolic link, for a path whose attributes cannot be read, or for another owner.
bool ownedByCurrentUser(const std::string& path);

}  // namespace xk::os
