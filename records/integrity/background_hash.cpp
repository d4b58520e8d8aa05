#include "records/integrity/background_hash.h"

namespace xk {

BackgroundHash::BackgroundHash(Sha256Stream& hash) : m_hash(hash), m_thread([this] { run(); }) {}

BackgroundHash::~BackgroundHash() {
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_piece == nullptr; });
    m_stop = true;
  }
  m_changed.notify_all();
  m_thread.join();
}

void BackgroundHash::hand(const char* s, std::size_t n) {
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_piece == nullptr; });
    m_piece = s;
    m_size = n;
  }
  m_changed.notify_all();
}

void BackgroundHash::hashNow(const char* s, std::size_t n) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_changed.wait(lock, [&] { return m_piece == nullptr; });
  m_hash.update(s, n);
}

void BackgroundHash::run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_changed.wait(lock, [&] { return m_piece != nullptr || m_stop; });
    if (m_piece == nullptr) return;
    const char* s = m_piece;
    const std::size_t n = m_size;
    lock.unlock();
    m_hash.update(s, n);
    lock.lock();
    m_piece = nullptr;
    m_changed.notify_all();
  }
}

}  // namespace xk
