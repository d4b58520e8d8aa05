// A SHA-256 stream fed on a thread of its own from a small ring of buffers, so that a writer forms
// the next pieces of a message while the pieces before are hashed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "core/sha256.h"

namespace xk {

// Hashes the buffers handed into `hash`, one at a time and in the order handed. The writer holds
// one buffer of the ring at a time and waits only when every other buffer is still queued, so a
// thread that is held off for a while (by the scheduler, or by a busy CPU) does not stop the other.
// Once the object is gone, every buffer handed is in the hash.
class BackgroundHash {
 public:
  // Buffers in the ring: the one being filled, and those queued behind the one being hashed.
  static constexpr std::size_t kBuffers = 4;

  // A ring of kBuffers buffers of buffer_size bytes each (buffer_size above zero). Throws
  // std::bad_alloc when the buffers cannot be had and std::system_error when the thread cannot
  // start.
  BackgroundHash(Sha256Stream& hash, std::size_t buffer_size);
  ~BackgroundHash();
  BackgroundHash(const BackgroundHash&) = delete;
  BackgroundHash& operator=(const BackgroundHash&) = delete;

  std::size_t bufferSize() const { return m_bufferSize; }

  // The buffer the caller fills: bufferSize() bytes that are the caller's alone until handed.
  char* buffer() const { return m_ring.get() + (m_handed % kBuffers) * m_bufferSize; }

  // Queues the first n bytes (n at most bufferSize()) of the buffer last answered by buffer() or
  // hand, and answers the next buffer to fill once the hash is done with it.
  char* hand(std::size_t n);

  // Once every buffer handed is hashed, hashes these bytes on the caller's thread. They may be the
  // caller's current buffer.
  void hashNow(const char* s, std::size_t n);

 private:
  void run();

  Sha256Stream& m_hash;
  const std::size_t m_bufferSize;
  std::unique_ptr<char[]> m_ring;
  std::size_t m_sizes[kBuffers] = {};
  std::mutex m_mutex;
  std::condition_variable m_queued;  // the hashing thread waits here for a buffer or the stop
  std::condition_variable m_hashed;  // the writer waits here for a buffer to come free
  // Buffers handed and buffers hashed since the start; buffer k sits at k % kBuffers. Only the
  // writer changes m_handed, only the hashing thread m_done, each under the mutex.
  uint64_t m_handed = 0;
  uint64_t m_done = 0;
  bool m_stop = false;
  std::thread m_thread;  // last: it starts once the members above exist
};

}  // namespace xk
