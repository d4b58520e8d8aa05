// Memory for a kernel body's bounds tests: elements with a page that cannot be read or written right
// before and right after them, so that an access outside them ends the test process in any build;
// and a body's threads run one after the other through its registered form, without a card.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "hal/runtime/gpu_kernel.h"

namespace xk::test {

// `count` elements of T, zeroed, flush with the page after them.
template <typename T>
class Guarded {
 public:
  explicit Guarded(uint64_t count) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes = count * sizeof(T);
    const size_t body = (bytes + page - 1) / page * page;
    m_length = body + 2 * page;
    void* map = mmap(nullptr, m_length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::runtime_error("mmap of the guarded memory failed");
    m_map = static_cast<std::byte*>(map);
    if (body > 0 && mprotect(m_map + page, body, PROT_READ | PROT_WRITE) != 0)
      throw std::runtime_error("mprotect of the guarded memory failed");
    m_data = reinterpret_cast<T*>(m_map + page + body - bytes);
  }
  ~Guarded() { munmap(m_map, m_length); }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  T* data() const { return m_data; }
  T& operator[](uint64_t i) const { return m_data[i]; }

 private:
  std::byte* m_map = nullptr;
  size_t m_length = 0;
  T* m_data = nullptr;
};

// Every thread of a one-dimensional grid in turn, block by block, through the kernel's simulated
// form (compiled with the library, so with its checks in the sanitized build).
inline void runThreads(const KernelInfo& k, uint32_t blocks, uint32_t threads, const void* args) {
  KernelThread t;
  t.gridDim = Dim3{blocks, 1, 1};
  t.blockDim = Dim3{threads, 1, 1};
  for (uint32_t b = 0; b < blocks; ++b) {
    t.blockIdx = Dim3{b, 0, 0};
    for (uint32_t x = 0; x < threads; ++x) {
      t.threadIdx = Dim3{x, 0, 0};
      k.twin(t, args);
    }
  }
}

}  // namespace xk::test
