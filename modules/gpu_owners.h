// Owners of a card's device memory, pinned host memory, streams and events. Each releases through
// the runtime that made it, on every way out of a scope, and never throws.
#pragma once

#include <cstdint>
#include <limits>

#include "hal/runtime/gpu_runtime.h"

namespace xk {

// One allocation of `count` elements of T made by a runtime and handed back through its `Free`;
// empty (null, 0) when made, after a failed allocate and after release.
template <typename T, int (GpuRuntime::*Free)(void*)>
class RuntimeBuffer {
 public:
  explicit RuntimeBuffer(GpuRuntime& rt) : m_rt(&rt) {}
  ~RuntimeBuffer() { release(); }
  RuntimeBuffer(const RuntimeBuffer&) = delete;
  RuntimeBuffer& operator=(const RuntimeBuffer&) = delete;

  void release() {
    if (m_ptr != nullptr) (m_rt->*Free)(m_ptr);
    m_ptr = nullptr;
    m_count = 0;
  }
  T* get() const { return m_ptr; }
  uint64_t count() const { return m_count; }

 protected:
  // Frees what the buffer holds, then has `allocate(void** p, size_t bytes)` make count elements;
  // answers its runtime status unchanged. A count whose byte size overflows is refused as an
  // invalid value.
  template <typename Allocate>
  int allocateWith(uint64_t count, Allocate allocate) {
    release();
    if (count > std::numeric_limits<size_t>::max() / sizeof(T)) return gpu_status::kInvalidValue;
    void* p = nullptr;
    const int st = allocate(&p, static_cast<size_t>(count * sizeof(T)));
    if (st == gpu_status::kSuccess) {
      m_ptr = static_cast<T*>(p);
      m_count = count;
    }
    return st;
  }
  GpuRuntime& runtime() const { return *m_rt; }

 private:
  GpuRuntime* m_rt;
  T* m_ptr = nullptr;
  uint64_t m_count = 0;
};

// One device allocation on the calling thread's current device.
template <typename T>
class DeviceBuffer : public RuntimeBuffer<T, &GpuRuntime::free> {
 public:
  using RuntimeBuffer<T, &GpuRuntime::free>::RuntimeBuffer;

  int allocate(uint64_t count) {
    return this->allocateWith(count, [this](void** p, size_t bytes) { return this->runtime().malloc(p, bytes); });
  }
};

// One page-locked host allocation made by the runtime. The pointer is an ordinary host pointer;
// with kHostAllocMapped the runtime also gives it a device address.
template <typename T>
class PinnedBuffer : public RuntimeBuffer<T, &GpuRuntime::freeHost> {
 public:
  using RuntimeBuffer<T, &GpuRuntime::freeHost>::RuntimeBuffer;

  int allocate(uint64_t count, unsigned flags) {
    return this->allocateWith(
        count, [this, flags](void** p, size_t bytes) { return this->runtime().hostAlloc(p, bytes, flags); });
  }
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
