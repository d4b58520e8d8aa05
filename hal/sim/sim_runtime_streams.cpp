#include "hal/sim/sim_gpu_runtime.h"

namespace xk {

int SimGpuRuntime::streamCreate(GpuStream* s) { return streamCreateWithFlags(s, 0); }

int SimGpuRuntime::streamCreateWithFlags(GpuStream* s, unsigned flags) {
  *s = nullptr;
  SimCard* c = current();
  if (!c) return fail(gpu_status::kInvalidDevice);
  if (int st = begin(c, "streamcreate")) return st;
  SimStream* stream = c->createStream((flags & kStreamNonBlocking) == 0);
  std::lock_guard<std::mutex> lock(m_mu);
  m_streams[stream] = stream;
  *s = stream;
  return 0;
}

int SimGpuRuntime::streamDestroy(GpuStream s) {
  SimStream* stream = lookupStream(s);
  if (!stream) return fail(gpu_status::kInvalidResourceHandle);
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_streams.erase(s);
  }
  stream->card->retireStream(stream);
  return 0;
}

int SimGpuRuntime::streamSynchronize(GpuStream s) {
  SimStream* stream = streamOf(s, current());
  if (!stream) return fail(gpu_status::kInvalidResourceHandle);
  SimCard* c = stream->card;
  if (int st = begin(c, "streamsynchronize")) return st;
  c->waitTicket(stream, ticketOf(stream));
  return fail(c->stickyError());
}

int SimGpuRuntime::streamQuery(GpuStream s) {
  SimStream* stream = streamOf(s, current());
  if (!stream) return fail(gpu_status::kInvalidResourceHandle);
  if (int st = begin(stream->card, "streamquery", false)) return st;
  if (int st = stream->card->stickyError()) return fail(st);
  return stream->card->streamIdle(stream) ? 0 : gpu_status::kNotReady;
}

int SimGpuRuntime::eventCreate(GpuEvent* e) { return eventCreateWithFlags(e, 0); }

int SimGpuRuntime::eventCreateWithFlags(GpuEvent* e, unsigned flags) {
  *e = nullptr;
  SimCard* c = current();
  if (!c) return fail(gpu_status::kInvalidDevice);
  if (int st = begin(c, "eventcreate")) return st;
  SimEvent* ev = c->createEvent(flags);
  std::lock_guard<std::mutex> lock(m_mu);
  m_events[ev] = ev;
  *e = ev;
  return 0;
}

int SimGpuRuntime::eventDestroy(GpuEvent e) {
  SimEvent* ev = lookupEvent(e);
  if (!ev) return fail(gpu_status::kInvalidResourceHandle);
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_events.erase(e);
  }
  ev->card->destroyEvent(ev);
  return 0;
}

int SimGpuRuntime::eventRecord(GpuEvent e, GpuStream s) {
  SimEvent* ev = lookupEvent(e);
  SimStream* stream = streamOf(s, current());
  if (!ev || !stream) return fail(gpu_status::kInvalidResourceHandle);
  if (int st = begin(stream->card, "eventrecord")) return st;
  uint64_t ticket = stream->card->enqueue(stream, [ev](uint64_t start) {
    ev->t_ns.store(start);
    return start;
  });
  std::lock_guard<std::mutex> lock(m_mu);
  ev->stream = stream;
  ev->ticket = ticket;
  return 0;
}

int SimGpuRuntime::eventSynchronize(GpuEvent e) {
  SimEvent* ev = lookupEvent(e);
  if (!ev) return fail(gpu_status::kInvalidResourceHandle);
  if (int st = begin(ev->card, "eventsynchronize")) return st;
  auto [stream, ticket] = recordOf(ev);
  if (stream) stream->card->waitTicket(stream, ticket);
  return fail(ev->card->stickyError());
}

int SimGpuRuntime::eventQuery(GpuEvent e) {
  SimEvent* ev = lookupEvent(e);
  if (!ev) return fail(gpu_status::kInvalidResourceHandle);
  auto [stream, ticket] = recordOf(ev);
  if (!stream) return 0;
  return stream->card->ticketDone(stream, ticket) ? 0 : gpu_status::kNotReady;
}

int SimGpuRuntime::eventElapsedTime(float* ms, GpuEvent a, GpuEvent b) {
  SimEvent* ea = lookupEvent(a);
  SimEvent* eb = lookupEvent(b);
  if (!ea || !eb) return fail(gpu_status::kInvalidResourceHandle);
  if ((ea->flags | eb->flags) & kEventDisableTiming) return fail(gpu_status::kInvalidResourceHandle);
  auto [sa, ta] = recordOf(ea);
  auto [sb, tb] = recordOf(eb);
  if (!sa || !sb) return fail(gpu_status::kInvalidResourceHandle);
  if (!sa->card->ticketDone(sa, ta) || !sb->card->ticketDone(sb, tb)) return gpu_status::kNotReady;
  double diff = static_cast<double>(eb->t_ns.load()) - static_cast<double>(ea->t_ns.load());
  *ms = static_cast<float>(diff / 1e6);
  return 0;
}

SimStream* SimGpuRuntime::lookupStream(GpuStream s) {
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = m_streams.find(s);
  return it == m_streams.end() ? nullptr : it->second;
}

SimStream* SimGpuRuntime::streamOf(GpuStream s, SimCard* cur) {
  if (!s) return cur ? cur->defaultStream() : nullptr;
  return lookupStream(s);
}

SimEvent* SimGpuRuntime::lookupEvent(GpuEvent e) {
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = m_events.find(e);
  return it == m_events.end() ? nullptr : it->second;
}

std::pair<SimStream*, uint64_t> SimGpuRuntime::recordOf(SimEvent* e) {
  std::lock_guard<std::mutex> lock(m_mu);
  return {e->stream, e->ticket};
}

uint64_t SimGpuRuntime::ticketOf(SimStream* s) {
  // Everything queued so far on the stream.
  return s->card->enqueue(s, [](uint64_t start) { return start; });
}

}  // namespace xk
