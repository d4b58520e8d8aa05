// Operating-system primitives the core builds on. One implementation per platform
// (platform_linux.cpp here); everything above this header is platform-neutral.
// Error codes are the platform's own (errno on Linux); 0 means success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace xk::os {

// Who may read a file or directory that this process creates.
enum class Access { shared, owner_only };

// Creates path for writing, failing when any entry of that name exists. On success handle holds
// the open file.
int createExclusive(const std::string& path, Access access, intptr_t& handle);
// One write call; written receives the count the system accepted.
int writeSome(intptr_t handle, const char* data, size_t size, size_t& written);
// Pushes the file's data to the disk.
int flushToDisk(intptr_t handle);
int closeFile(intptr_t handle);
int removeFile(const std::string& path);

// Moves from over to (replacing an existing to) and returns once the move is on the disk.
int replaceFile(const std::string& from, const std::string& to);
// A replace error that another process's use of the target can cause and that may clear by itself.
bool isTransientReplaceError(int code);
// Moves from to to, failing when an entry named to exists, and returns once the move is on the disk.
int moveNoReplace(const std::string& from, const std::string& to);
// Whether an error code says that the name is already taken.
bool isNameTakenError(int code);

// Creates the directory and every missing parent; an existing directory is no error.
int makeDirectories(const std::string& path, Access access);
// The system's message for an error code.
std::string errorMessage(int code);

uint32_t processId();
// Ends this process at once (SIGKILL: no handler, no clean-up), and first its parent when the parent
// runs this same program (a worker's collecting process): the whole run dies as when the machine stops.
[[noreturn]] void killThisRun();
// Whether a process with this id exists now (it may belong to another user).
bool processRunning(uint32_t pid);

// The machine's identity text as the system stores it; empty when it cannot be read.
std::string machineGuid();

// Joins a directory and a name with the platform's separator.
std::string joinPath(const std::string& dir, const std::string& name);

}  // namespace xk::os

namespace xk::os {

// A started child process.
struct Child {
  intptr_t id = -1;           // process id
  intptr_t wait_handle = -1;  // a handle that signals when the child ends (-1 when there is none)
};

// How a child ended: an exit code, or the signal that ended it (code then 0).
struct ChildEnd {
  uint32_t code = 0;
  int32_t signal = 0;
};

// Starts argv[0] with argv, no shell. A console child shares this process's standard streams and no
// other handle, and is killed when the thread that started it ends (on Linux: when this process
// dies, even by SIGKILL); a detached one gets no streams and no terminal and lives on. Returns 0 or
// the error code.
int startChild(const std::vector<std::string>& argv, bool detached, Child& child);
// Without blocking (or blocking when block): ended is set and end filled once the child has ended and
// is reaped. Returns 0 or the error code of a failed wait.
int checkChild(Child& child, bool block, bool& ended, ChildEnd& end);
// Ends the child at once, without its cooperation.
void killChild(const Child& child);
// Tells a console child that runs this program the operator's stop (the program's forwarded-stop
// signal; see installStopHandler): it finishes its step in flight and starts no other. A console
// child holds the signal pending until its handler is installed.
void forwardStop(const Child& child);
// The signal forwardStop sends (SIGUSR1); the stop handler takes it as a first stop, never a second.
int forwardedStopSignal();

// Starts argv[0] (looked up on PATH) with argv, no shell, as the leader of a process group of its
// own: standard input on /dev/null, standard output on a new pipe whose non-blocking read end comes
// back in read_end, standard error on that pipe too (errors_too) or on /dev/null. No other handle
// passes to the child. Returns 0 or the error code; read_end is then closed.
int startCapturingChild(const std::vector<std::string>& argv, bool errors_too, Child& child, intptr_t& read_end);
// Ends every process of a child's group (startCapturingChild) at once.
void killChildGroup(const Child& child);
// One read of at most size bytes without blocking; got is 0 with ended set at the end of the stream,
// and 0 without it when nothing is there yet.
int readSome(intptr_t handle, char* data, size_t size, size_t& got, bool& ended);
// Frees what the handle holds; the child itself is not touched.
void releaseChild(Child& child);

// An event that another thread sets once; its handle is waited on through Clock::waitHandle and
// stays signalled once set. createEvent returns -1 when none can be made.
intptr_t createEvent();
void setEvent(intptr_t event);
void closeEvent(intptr_t event);

}  // namespace xk::os
