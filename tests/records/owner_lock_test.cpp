#include "records/owner_lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace xk::owner_lock_test {
namespace {

// What a process other than this one answers for ownerLockHeld(path).
bool heldSeenFromAnotherProcess(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(ownerLockHeld(path) ? 1 : 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(OwnerLock, HeldOnlyWhileAnotherProcessHoldsIt) {
  test::TempDir dir;
  const std::string path = dir.path() + "/owner.lock";
  int locked[2], release[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    OwnerLockResult lock = acquireOwnerLock(path);
    const char ok = lock.lock ? '1' : '0';
    (void)!::write(locked[1], &ok, 1);
    char go;
    (void)!::read(release[0], &go, 1);
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(locked[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');

  EXPECT_TRUE(ownerLockHeld(path));
  EXPECT_TRUE(ownerLockHeld(path));  // probing does not take the lock away from its holder
  EXPECT_FALSE(acquireOwnerLock(path).lock);

  (void)!::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(holder, &status, 0);
  EXPECT_FALSE(ownerLockHeld(path));  // the holder's end released it
  EXPECT_TRUE(acquireOwnerLock(path).lock);
}

TEST(OwnerLock, ProbingFromTheHoldersOwnProcessKeepsTheLock) {
  test::TempDir dir;
  const std::string path = dir.path() + "/owner.lock";
  OwnerLockResult lock = acquireOwnerLock(path);
  ASSERT_TRUE(lock.lock) << lock.error;
  EXPECT_TRUE(ownerLockHeld(path));               // another handle, even in this process, is refused
  EXPECT_TRUE(heldSeenFromAnotherProcess(path));  // and closing the probe's handle kept the lock
  EXPECT_EQ(acquireOwnerLock(path).error, "another process holds it");
  lock.lock.reset();
  EXPECT_FALSE(heldSeenFromAnotherProcess(path));
}

TEST(OwnerLock, MissingFileIsNotHeldAndNotCreated) {
  test::TempDir dir;
  const std::string path = dir.path() + "/owner.lock";
  EXPECT_FALSE(ownerLockHeld(path));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(acquireOwnerLock(dir.path() + "/no-such-folder/owner.lock").lock);
}

}  // namespace
}  // namespace xk::owner_lock_test
