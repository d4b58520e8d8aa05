#include "records/integrity/background_hash.h"

namespace xk {

BackgroundHash::BackgroundHash(Sha256Stream& hash, std::size_t buffer_size)
    : m_hash(hash),
      m_bufferSize(buffer_size),
      m_ring(std::make_unique<char[]>(kBuffers * buffer_size)),
      m_thread([this] { run(); }) {}

BackgroundHash::~BackgroundHash() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_queued.notify_one();
  m_thread.join();  // the thread hashes what is queued before it ends
}

char* BackgroundHash::hand(std::size_t n) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_sizes[m_handed % kBuffers] = n;
  ++m_handed;
  m_queued.notify_one();
  // The next buffer is the oldest one queued when the whole ring is.
  m_hashed.wait(lock, [&] { return m_handed - m_done < kBuffers; });
  return buffer();
}

void BackgroundHash::hashNow(const char* s, std::size_t n) {
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_hashed.wait(lock, [&] { return m_done == m_handed; });
  }
  m_hash.update(s, n);
}

void BackgroundHash::run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_queued.wait(lock, [&] { return m_done != m_handed || m_stop; });
    if (m_done == m_handed) return;  // stopped, with nothing left queued
    const char* s = m_ring.get() + (m_done % kBuffers) * m_bufferSize;
    const std::size_t n = m_sizes[m_done % kBuffers];
    lock.unlock();
    m_hash.update(s, n);
    lock.lock();
    ++m_done;
    m_hashed.notify_one();
  }
}

}  // namespace xk
