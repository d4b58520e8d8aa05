// A SHA-256 stream fed on a thread of its own, so that a writer forms the next piece of a message
// while the piece before is hashed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "core/sha256.h"

namespace xk {

// Hashes the pieces it is handed into `hash`, one at a time and in the order handed. A piece handed
// stays untouched until the next call returns (or the object is gone); once the object is gone,
// every piece is in the hash.
class BackgroundHash {
 public:
  // Throws std::system_error when the thread cannot start.
  explicit BackgroundHash(Sha256Stream& hash);
  ~BackgroundHash();
  BackgroundHash(const BackgroundHash&) = delete;
  BackgroundHash& operator=(const BackgroundHash&) = delete;

  // Once the piece before is hashed, takes this one and returns.
  void hand(const char* s, std::size_t n);
  // Once the piece before is hashed, hashes this one on the caller's thread.
  void hashNow(const char* s, std::size_t n);

 private:
  void run();

  Sha256Stream& m_hash;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  const char* m_piece = nullptr;
  std::size_t m_size = 0;
  bool m_stop = false;
  std::thread m_thread;  // last: it starts once the members above exist
};

}  // namespace xk
