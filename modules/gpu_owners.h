// Owners of a card's device memory, pinned host memory, streams and events. Each releases through
// the runtime that made it, on every way out of a scope, and never throws.
#pragma once

#include <cstdint>
#include <limits>

#include "hal/gpu_runtime.h"

namespace xk {

// One device allocation of `count` elements of T; empty (null, 0) when made, after a failed
// allocate and after release.
template <typename T>
class DeviceBuffer {
 public:
  explicit DeviceBuffer(GpuRuntime& rt) : m_rt(&rt) {}
  ~DeviceBuffer() { release(); }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;

  // Frees what the buffer holds, then allocates count elements on the calling thread's current
  // device; answers the runtime status unchanged. A count whose byte size overflows is refused as
  // an invalid value.
  int allocate(uint64_t count) {
    release();
    if (count > std::numeric_limits<size_t>::max() / sizeof(T)) return gpu_status::kInvalidValue;
    void* p = nullptr;
    const int st = m_rt->malloc(&p, static_cast<size_t>(count * sizeof(T)));
    if (st == gpu_status::kSuccess) {
      m_ptr = static_cast<T*>(p);
      m_count = count;
    }
    return st;
  }
  void release() {
    if (m_ptr != nullptr) m_rt->free(m_ptr);
    m_ptr = nullptr;
    m_count = 0;
  }
  T* get() const { return m_ptr; }
  uint64_t count() const { return m_count; }

 private:
  GpuRuntime* m_rt;
  T* m_ptr = nullptr;
  uint64_t m_count = 0;
};

// One page-locked host allocation made by the runtime; same states as DeviceBuffer. The pointer is
// an ordinary host pointer; with kHostAllocMapped the runtime also gives it a device address.
template <typename T>
class PinnedBuffer {
 public:
  explicit PinnedBuffer(GpuRuntime& rt) : m_rt(&rt) {}
  ~PinnedBuffer() { reset(); }
  PinnedBuffer(const PinnedBuffer&) = delete;
  PinnedBuffer& operator=(const PinnedBuffer&) = delete;

  int allocate(uint64_t count, unsigned flags) {
    reset();
    if (count > std::numeric_limits<size_t>::max() / sizeof(T)) return gpu_status::kInvalidValue;
    void* p = nullptr;
    const int st = m_rt->hostAlloc(&p, static_cast<size_t>(count * sizeof(T)), flags);
    if (st == gpu_status::kSuccess) {
      m_ptr = static_cast<T*>(p);
      m_count = count;
    }
    return st;
  }
  void reset() {
    if (m_ptr != nullptr) m_rt->freeHost(m_ptr);
    m_ptr = nullptr;
    m_count = 0;
  }
  T* get() const { return m_ptr; }
  uint64_t count() const { return m_count; }

 private:
  GpuRuntime* m_rt;
  T* m_ptr = nullptr;
  uint64_t m_count = 0;
};

// A stream made straight into `s` ("streamCreateWithFlags(&stream.s, ...)"); destroyed when set.
struct StreamOwner {
  explicit StreamOwner(GpuRuntime& rt) : m_rt(&rt) {}
  ~StreamOwner() {
    if (s != nullptr) m_rt->streamDestroy(s);
  }
  StreamOwner(const StreamOwner&) = delete;
  StreamOwner& operator=(const StreamOwner&) = delete;

  GpuStream s = nullptr;

 private:
  GpuRuntime* m_rt;
};

// An event made straight into `e`; destroyed when set.
struct EventOwner {
  explicit EventOwner(GpuRuntime& rt) : m_rt(&rt) {}
  ~EventOwner() {
    if (e != nullptr) m_rt->eventDestroy(e);
  }
  EventOwner(const EventOwner&) = delete;
  EventOwner& operator=(const EventOwner&) = delete;

  GpuEvent e = nullptr;

 private:
  GpuRuntime* m_rt;
};

}  // namespace xk
