// One piece of work run side by side on a few threads, the calling thread among them: the work
// itself takes its share (for example from a shared atomic index), so the threads that could not be
// started only leave more of it to the others.
#pragma once

#include <functional>

namespace xk {

// Runs `work` on up to `threads` threads, the calling one included, and returns once every one has
// returned. A thread the system refuses to start is not waited for: the work then runs on fewer,
// on the calling thread alone at the least.
void runOnThreads(const std::function<void()>& work, int threads);

}  // namespace xk
