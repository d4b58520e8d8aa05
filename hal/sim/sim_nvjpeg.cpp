/*
 * Fills an nvJPEG function table with entry points that run JPEG coding as timed work on a
 * simulated card. Objects handed out to callers are listed in a process-wide registry, and later
 * calls look them up there by address and kind before casting them. Creating, setting, querying
 * and coding calls then pass through the card's fault accounting. Encode and decode check their
 * arguments on the host and queue the pixel work on a stream; the encoded bytes stay in the
 * encoder state until a retrieve waits for that work and copies them out. The table must be filled
 * before a handle can be created, since creation needs the stored machine.
 */
#include "hal/sim/sim_nvjpeg.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "hal/sim/sim_card.h"
#include "hal/sim/sim_jpeg_coder.h"
#include "hal/sim/sim_runtime.h"

namespace xk {
namespace {

// Machine time of the coding, per pixel of the image: about 3 ms to encode and 2 ms to decode
// 512 x 512 pixels; a hardware decode engine decodes in half the time.
constexpr double kEncodeNsPerPixel = 11.5;
constexpr double kDecodeNsPerPixel = 7.6;
// The share of the card's full load that coding draws.
constexpr double kCodingLoad = 0.3;
// How long a handle's creation stays inside the library (host time), so callers that create at
// once without the creation lock meet inside it.
constexpr auto kCreateTime = std::chrono::microseconds(300);

// Binds a library handle to one card for its whole life; encoder and decoder objects reach their
// card through it.
struct Handle {
  SimMachine* machine = nullptr;
  SimCard* card = nullptr;
};
// Shared between host calls and the queued encode: encode and retrieve take `mu` around bits,
// stream and ticket. The queued work keeps a raw pointer to this object, so it must outlive that
// work.
struct EncoderState {
  Handle* handle = nullptr;
  std::mutex mu;
  std::vector<uint8_t> bits;  // written by the queued encode
  SimStream* stream = nullptr;
  uint64_t ticket = 0;        // the encode's; 0 before the first
};
// Plain settings that an encode copies when it is queued, so a later change affects only later
// encodes.
struct EncoderParams {
  Handle* handle = nullptr;
  int quality = 70;
  int chroma_h = 2;  // 4:2:0 until set
  int chroma_v = 2;
};
// Decoding carries its input and output pointers in the queued work itself, so no bitstream or
// pixels are kept here.
struct JpegState {
  Handle* handle = nullptr;
};

enum class Kind { handle, encoder_state, encoder_params, jpeg_state };

// Holds its own copy of the machine and ordinal, so a leak can be reported without following the
// object or its handle.
struct Live {
  Kind kind;
  const SimMachine* machine;
  int ordinal;
};

std::atomic<SimMachine*> g_machine{nullptr};
// Number of threads inside the timed part of createEx right now; g_overlaps counts the entries
// that found another thread already there.
std::atomic<int> g_creating{0};
std::atomic<uint64_t> g_overlaps{0};
std::mutex g_live_mu;
// Never destroyed: objects nobody destroyed stay listed until the process ends.
std::map<const void*, Live>& g_live = *new std::map<const void*, Live>();

void track(const void* p, Kind kind, const Handle& h) {
  std::lock_guard<std::mutex> lock(g_live_mu);
  g_live[p] = Live{kind, h.machine, h.card->ordinal()};
}
// The pointer is only compared as a map key, not followed, so an address that is unlisted or
// listed under another kind is refused before it is cast.
bool isLive(const void* p, Kind kind) {
  std::lock_guard<std::mutex> lock(g_live_mu);
  auto it = g_live.find(p);
  return it != g_live.end() && it->second.kind == kind;
}
// The kind check and the removal happen under one lock, so of two threads destroying the same
// object only one gets true and goes on to delete it. A wrong kind leaves the entry in place.
bool untrack(const void* p, Kind kind) {
  std::lock_guard<std::mutex> lock(g_live_mu);
  auto it = g_live.find(p);
  if (it == g_live.end() || it->second.kind != kind) return false;
  g_live.erase(it);
  return true;
}

SimCard* nvidiaCard(SimMachine& m, int device) { return m.deviceCard(Vendor::NVIDIA, device); }

// The card's fault accounting under the call's name: 0 to go on, else the nvJPEG status to answer
// (a call_fails fault's own status; a lost card or an earlier failed operation fails execution).
int enterCall(SimCard& card, const char* call) {
  // Entering comes before the sticky check, so the call is accounted even on a card that has
  // already failed, and an error that entering itself raises is seen as well.
  const int st = card.enter(simCallName(call), true);
  if (card.stickyError() != 0) return nvjpeg::kExecutionFailed;
  return st;
}

Handle* handleOf(nvjpeg::Handle h) { return isLive(h, Kind::handle) ? static_cast<Handle*>(h) : nullptr; }

// A null stream means the card's default stream. Null comes back only for a stream the card
// doesn't list as live, which callers turn into an invalid parameter.
SimStream* streamOf(SimCard& card, nvjpeg::Stream s) {
  auto* stream = static_cast<SimStream*>(s);
  if (stream == nullptr) return card.defaultStream();
  return card.liveStream(stream) ? stream : nullptr;
}

// The bytes an image of `rows` rows `row_bytes` wide takes at `pitch`.
size_t imageSpan(size_t pitch, int rows, size_t row_bytes) {
  // The last row needs no padding after it: pitch 256 with 3 rows of 192 bytes takes 256 * 2 + 192
  // = 704 bytes, not 768.
  return rows < 1 ? 0 : pitch * static_cast<size_t>(rows - 1) + row_bytes;
}

// The fraction of a nanosecond is cut off. A 512 x 512 encode takes 262144 * 11.5 = 3014656 ns; a
// decode of that size without engines takes 1992294 ns.
uint64_t codingNs(double per_pixel, int width, int height) {
  return static_cast<uint64_t>(per_pixel * static_cast<double>(width) * static_cast<double>(height));
}

// ---- entry points

int createEx(int backend, void*, void*, unsigned, nvjpeg::Handle* out) {
  if (out == nullptr || backend != nvjpeg::kBackendDefault) return nvjpeg::kInvalidParameter;
  *out = nullptr;
  // fetch_add returns the count before this thread, so three threads arriving together see 0, 1
  // and 2 and add two overlaps. The sleep must lie between the increment and the decrement, or
  // near-simultaneous callers would rarely meet.
  if (g_creating.fetch_add(1) > 0) g_overlaps.fetch_add(1);
  std::this_thread::sleep_for(kCreateTime);
  g_creating.fetch_sub(1);
  SimMachine* m = g_machine.load();
  if (m == nullptr) return nvjpeg::kNotInitialized;
  // The handle takes the device the runtime reports at this moment; a later change of device
  // doesn't move it to another card.
  int device = 0;
  m->runtime(Vendor::NVIDIA).getDevice(&device);
  SimCard* card = nvidiaCard(*m, device);
  if (card == nullptr) return nvjpeg::kNotInitialized;
  if (int st = enterCall(*card, "nvjpegCreateEx")) return st;
  auto* h = new Handle{m, card};
  track(h, Kind::handle, *h);
  *out = h;
  return nvjpeg::kSuccess;
}

int destroy(nvjpeg::Handle h) {
  if (!untrack(h, Kind::handle)) return nvjpeg::kInvalidParameter;
  delete static_cast<Handle*>(h);
  return nvjpeg::kSuccess;
}

int hardwareDecoderInfo(nvjpeg::Handle h, unsigned* engines, unsigned* cores) {
  Handle* handle = handleOf(h);
  if (handle == nullptr || engines == nullptr || cores == nullptr) return nvjpeg::kInvalidParameter;
  if (int st = enterCall(*handle->card, "nvjpegGetHardwareDecoderInfo")) return st;
  const SimJpegSpec& jpeg = handle->card->spec().jpeg;
  // A configured query status is answered before the outputs are written, so the caller's values
  // stay as they were.
  if (jpeg.query_status != 0) return jpeg.query_status;
  *engines = jpeg.engines;
  *cores = jpeg.cores;
  return nvjpeg::kSuccess;
}

int encoderStateCreate(nvjpeg::Handle h, nvjpeg::EncoderState* out, nvjpeg::Stream) {
  Handle* handle = handleOf(h);
  if (handle == nullptr || out == nullptr) return nvjpeg::kInvalidParameter;
  if (int st = enterCall(*handle->card, "nvjpegEncoderStateCreate")) return st;
  auto* s = new EncoderState;
  s->handle = handle;
  track(s, Kind::encoder_state, *handle);
  *out = s;
  return nvjpeg::kSuccess;
}

int encoderStateDestroy(nvjpeg::EncoderState s) {
  if (!isLive(s, Kind::encoder_state)) return nvjpeg::kInvalidParameter;
  auto* state = static_cast<EncoderState*>(s);
  // An encode still queued writes into the state: it finishes first.
  SimCard* card = state->handle->card;
  // Ticket 0 means nothing was queued. The default stream is matched by comparison; any other
  // stream is waited on only while the card still lists it as live. The wait has to come before
  // the delete because the queued encode locks the state's mutex and stores its bits there.
  if (state->ticket != 0 && (state->stream == card->defaultStream() || card->liveStream(state->stream)))
    card->waitTicket(state->stream, state->ticket);
  untrack(s, Kind::encoder_state);
  delete state;
  return nvjpeg::kSuccess;
}

int encoderParamsCreate(nvjpeg::Handle h, nvjpeg::EncoderParams* out, nvjpeg::Stream) {
  Handle* handle = handleOf(h);
  if (handle == nullptr || out == nullptr) return nvjpeg::kInvalidParameter;
  if (int st = enterCall(*handle->card, "nvjpegEncoderParamsCreate")) return st;
  auto* p = new EncoderParams;
  p->handle = handle;
  track(p, Kind::encoder_params, *handle);
  *out = p;
  return nvjpeg::kSuccess;
}

int encoderParamsDestroy(nvjpeg::EncoderParams p) {
  if (!untrack(p, Kind::encoder_params)) return nvjpeg::kInvalidParameter;
  delete static_cast<EncoderParams*>(p);
  return nvjpeg::kSuccess;
}

int setQuality(nvjpeg::EncoderParams p, int quality, nvjpeg::Stream) {
  if (!isLive(p, Kind::encoder_params) || quality < 1 || quality > 100) return nvjpeg::kInvalidParameter;
  auto* params = static_cast<EncoderParams*>(p);
  if (int st = enterCall(*params->handle->card, "nvjpegEncoderParamsSetQuality")) return st;
  params->quality = quality;
  return nvjpeg::kSuccess;
}

int setSamplingFactors(nvjpeg::EncoderParams p, int subsampling, nvjpeg::Stream) {
  if (!isLive(p, Kind::encoder_params)) return nvjpeg::kInvalidParameter;
  auto* params = static_cast<EncoderParams*>(p);
  if (int st = enterCall(*params->handle->card, "nvjpegEncoderParamsSetSamplingFactors")) return st;
  // These codes match what subsamplingOf reports for the same layouts. An unknown code is refused
  // after the call has been accounted, and the factors set earlier remain.
  switch (subsampling) {
    case 0: params->chroma_h = 1, params->chroma_v = 1; break;  // 4:4:4
    case 1: params->chroma_h = 2, params->chroma_v = 1; break;  // 4:2:2
    case 2: params->chroma_h = 2, params->chroma_v = 2; break;  // 4:2:0
    default: return nvjpeg::kInvalidParameter;
  }
  return nvjpeg::kSuccess;
}

int encodeImage(nvjpeg::Handle h, nvjpeg::EncoderState s, nvjpeg::EncoderParams p, const nvjpeg::Image* source,
                int input_format, int width, int height, nvjpeg::Stream st_handle) {
  Handle* handle = handleOf(h);
  if (handle == nullptr || !isLive(s, Kind::encoder_state) || !isLive(p, Kind::encoder_params) || source == nullptr ||
      width < 1 || height < 1 || width > 16384 || height > 16384)
    return nvjpeg::kInvalidParameter;
  if (input_format != nvjpeg::kInputRgbi) return nvjpeg::kImplementationNotSupported;
  SimCard* card = handle->card;
  SimStream* stream = streamOf(*card, st_handle);
  const size_t row_bytes = static_cast<size_t>(width) * 3;
  const size_t pitch = source->pitch[0];
  const size_t span = imageSpan(pitch, height, row_bytes);
  // The pitch must hold a full row of three bytes per pixel, and the card must own the whole span,
  // since the queued work reads all of it in one go.
  if (stream == nullptr || pitch < row_bytes || !card->ownsRange(source->channel[0], span))
    return nvjpeg::kInvalidParameter;
  if (int st = enterCall(*card, "nvjpegEncodeImage")) return st;
  auto* state = static_cast<EncoderState*>(s);
  // Copied by value so that the queued encode doesn't depend on the parameters object, which may
  // be changed or destroyed before the work runs.
  const EncoderParams params = *static_cast<EncoderParams*>(p);
  const uint8_t* src = source->channel[0];
  const uint64_t ns = codingNs(kEncodeNsPerPixel, width, height);
  SimClock* clock = &handle->machine->clock();
  // Held across the enqueue so that stream and ticket are published as a pair. The queued work
  // needs the same mutex to store its bits, so it can't store them before the ticket is recorded.
  std::lock_guard<std::mutex> lock(state->mu);
  state->stream = stream;
  // Everything is captured by value, since the work outlives this call. It returns its end time: a
  // start of 1000000 with a 512 x 512 image ends at 4014656.
  state->ticket = card->enqueue(stream, [=](uint64_t start) {
    SimClockHold hold(*clock, start + ns);
    std::vector<uint8_t> bits;
    if (!card->silentlyLost()) {
      std::vector<uint8_t> image(span);
      card->readOut(image.data(), src, span);
      if (!simJpegEncode(image.data(), width, height, pitch, params.quality, params.chroma_h, params.chroma_v, bits))
        card->setSticky(gpu_status::kLaunchFailure);
    }
    {
      // The result replaces that of any earlier encode. After a failed encode, or on a silently
      // lost card, the stored bits are empty.
      std::lock_guard<std::mutex> done(state->mu);
      state->bits = std::move(bits);
    }
    clock->sleepUntilNs(start + ns);
    card->noteBusy(start, start + ns, kCodingLoad);
    return start + ns;
  });
  return nvjpeg::kSuccess;
}

int retrieveBitstream(nvjpeg::Handle h, nvjpeg::EncoderState s, unsigned char* data, size_t* length, nvjpeg::Stream) {
  Handle* handle = handleOf(h);
  if (handle == nullptr || !isLive(s, Kind::encoder_state) || length == nullptr) return nvjpeg::kInvalidParameter;
  if (int st = enterCall(*handle->card, "nvjpegEncodeRetrieveBitstream")) return st;
  auto* state = static_cast<EncoderState*>(s);
  uint64_t ticket = 0;
  SimStream* stream = nullptr;
  {
    // The lock covers only the copy of ticket and stream. Holding it through the wait below would
    // deadlock, because the encode being waited for needs it to store its bits.
    std::lock_guard<std::mutex> lock(state->mu);
    ticket = state->ticket;
    stream = state->stream;
  }
  if (ticket == 0) return nvjpeg::kInvalidParameter;  // nothing encoded yet
  // The length is known once the encode has run.
  handle->card->waitTicket(stream, ticket);
  if (handle->card->stickyError() != 0) return nvjpeg::kExecutionFailed;
  std::lock_guard<std::mutex> lock(state->mu);
  // Retrieval normally takes two calls: null data asks for the size, then a second call passes a
  // buffer with its capacity in `length`. On success `length` becomes the bytes written; too small
  // a capacity is refused with nothing copied.
  if (data == nullptr) {
    *length = state->bits.size();
    return nvjpeg::kSuccess;
  }
  if (*length < state->bits.size()) return nvjpeg::kInvalidParameter;
  std::memcpy(data, state->bits.data(), state->bits.size());
  *length = state->bits.size();
  return nvjpeg::kSuccess;
}

// NVJPEG_CSS_* of a frame: 4:4:4, 4:2:2, 4:2:0, 4:4:0, 4:1:1, 4:1:0, gray, else unknown (-1).
int subsamplingOf(const SimJpegFrame& f) {
  if (f.components == 1) return 6;
  // The table of ratios assumes both chroma planes are sampled 1 x 1. Luma 2 x 2 with chroma 2 x 1
  // is therefore unknown, although the ratio between them is a simple one.
  if (f.components != 3 || f.h_samp[1] != 1 || f.v_samp[1] != 1 || f.h_samp[2] != 1 || f.v_samp[2] != 1) return -1;
  const int h = f.h_samp[0], v = f.v_samp[0];
  if (h == 1 && v == 1) return 0;
  if (h == 2 && v == 1) return 1;
  if (h == 2 && v == 2) return 2;
  if (h == 1 && v == 2) return 3;
  if (h == 4 && v == 1) return 4;
  if (h == 4 && v == 2) return 5;
  return -1;
}

int imageInfo(nvjpeg::Handle h, const unsigned char* data, size_t length, int* components, int* subsampling,
              int* widths, int* heights) {
  Handle* handle = handleOf(h);
  if (handle == nullptr || data == nullptr || components == nullptr || subsampling == nullptr || widths == nullptr ||
      heights == nullptr)
    return nvjpeg::kInvalidParameter;
  if (int st = enterCall(*handle->card, "nvjpegGetImageInfo")) return st;
  SimJpegFrame f;
  if (!simJpegReadFrame(data, length, f)) return nvjpeg::kBadJpeg;
  *components = f.components;
  *subsampling = subsamplingOf(f);
  int max_h = 1, max_v = 1;
  for (int c = 0; c < f.components && c < 4; ++c) max_h = std::max(max_h, f.h_samp[c]), max_v = std::max(max_v, f.v_samp[c]);
  for (int c = 0; c < nvjpeg::kMaxComponent; ++c) {
    const bool present = c < f.components;
    // Each plane is scaled by its share of the largest sampling factor and rounded up. For 4:2:0
    // at width 17, luma gives (34 + 1) / 2 = 17 and chroma gives (17 + 1) / 2 = 9. Absent
    // components report 0.
    widths[c] = present ? (f.width * f.h_samp[c] + max_h - 1) / max_h : 0;
    heights[c] = present ? (f.height * f.v_samp[c] + max_v - 1) / max_v : 0;
  }
  return nvjpeg::kSuccess;
}

int jpegStateCreate(nvjpeg::Handle h, nvjpeg::JpegState* out) {
  Handle* handle = handleOf(h);
  if (handle == nullptr || out == nullptr) return nvjpeg::kInvalidParameter;
  if (int st = enterCall(*handle->card, "nvjpegJpegStateCreate")) return st;
  auto* s = new JpegState{handle};
  track(s, Kind::jpeg_state, *handle);
  *out = s;
  return nvjpeg::kSuccess;
}

int jpegStateDestroy(nvjpeg::JpegState s) {
  if (!untrack(s, Kind::jpeg_state)) return nvjpeg::kInvalidParameter;
  delete static_cast<JpegState*>(s);
  return nvjpeg::kSuccess;
}

int decode(nvjpeg::Handle h, nvjpeg::JpegState s, const unsigned char* data, size_t length, int output_format,
           nvjpeg::Image* destination, nvjpeg::Stream st_handle) {
  Handle* handle = handleOf(h);
  if (handle == nullptr || !isLive(s, Kind::jpeg_state) || data == nullptr || destination == nullptr)
    return nvjpeg::kInvalidParameter;
  if (output_format != nvjpeg::kOutputRgbi) return nvjpeg::kImplementationNotSupported;
  SimCard* card = handle->card;
  SimStream* stream = streamOf(*card, st_handle);
  if (stream == nullptr) return nvjpeg::kInvalidParameter;
  if (int st = enterCall(*card, "nvjpegDecode")) return st;
  // The header is parsed on the host before anything is queued, as the library's host phase does.
  SimJpegFrame frame;
  if (!simJpegReadFrame(data, length, frame)) return nvjpeg::kBadJpeg;
  if (frame.components != 1 && frame.components != 3) return nvjpeg::kJpegNotSupported;
  const size_t row_bytes = static_cast<size_t>(frame.width) * 3;
  const size_t pitch = destination->pitch[0];
  uint8_t* dst = destination->channel[0];
  if (pitch < row_bytes || !card->ownsRange(dst, imageSpan(pitch, frame.height, row_bytes)))
    return nvjpeg::kInvalidParameter;
  // The compressed bytes are copied because the caller may release them once this call returns;
  // the shared pointer lets copies of the queued work use one buffer.
  auto stream_copy = std::make_shared<std::vector<uint8_t>>(data, data + length);
  const SimJpegSpec jpeg = card->spec().jpeg;
  // One or more decode engines halve the time; the number of engines makes no further difference.
  const double per_pixel = jpeg.engines > 0 ? kDecodeNsPerPixel / 2 : kDecodeNsPerPixel;
  const uint64_t ns = codingNs(per_pixel, frame.width, frame.height);
  SimClock* clock = &handle->machine->clock();
  card->enqueue(stream, [=](uint64_t start) {
    SimClockHold hold(*clock, start + ns);
    if (!card->silentlyLost()) {
      std::vector<uint8_t> rgb;
      SimJpegFrame f;
      if (simJpegDecodeRgb(stream_copy->data(), stream_copy->size(), rgb, f)) {
        // A negative damage_from turns this off. Otherwise the bytes from that offset to the end
        // are altered: offset 10 in a 12-byte image changes bytes 10 and 11, and an offset past
        // the end is clamped to the size and changes none.
        if (jpeg.damage_from >= 0) {
          for (size_t i = static_cast<size_t>(std::min<int64_t>(jpeg.damage_from, static_cast<int64_t>(rgb.size())));
               i < rgb.size(); ++i)
            rgb[i] ^= static_cast<uint8_t>(jpeg.damage_xor);
        }
        // The decoded rows are packed while the destination rows lie `pitch` apart, so they are
        // copied one by one and the padding between them keeps its content. The card is told
        // before each row is overwritten and again once all are written.
        for (int y = 0; y < f.height; ++y) {
          uint8_t* row = dst + pitch * static_cast<size_t>(y);
          card->prepareOverwrite(row, row_bytes);
          std::memcpy(row, rgb.data() + row_bytes * static_cast<size_t>(y), row_bytes);
        }
        card->noteMemoryWrite();
        card->afterWrite(dst, imageSpan(pitch, f.height, row_bytes));
      } else {
        // The call has already returned success by now, so a failed decode can only show as the
        // card's sticky error, which later calls report through enterCall.
        card->setSticky(gpu_status::kLaunchFailure);
      }
    }
    clock->sleepUntilNs(start + ns);
    card->noteBusy(start, start + ns, kCodingLoad);
    return start + ns;
  });
  return nvjpeg::kSuccess;
}

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::handle: return "nvJPEG handle";
    case Kind::encoder_state: return "nvJPEG encoder state";
    case Kind::encoder_params: return "nvJPEG encoder parameters";
    case Kind::jpeg_state: return "nvJPEG decoder state";
  }
  return "nvJPEG object";
}

}  // namespace

void fillSimulatedNvjpeg(NvjpegLibrary& lib, SimMachine& machine) {
  // Only later handle creations read this; existing handles keep the machine they were created
  // with.
  g_machine.store(&machine);
  lib.module = nullptr;
  lib.nvjpegCreateEx = createEx;
  lib.nvjpegDestroy = destroy;
  lib.nvjpegGetHardwareDecoderInfo = hardwareDecoderInfo;
  lib.nvjpegEncoderStateCreate = encoderStateCreate;
  lib.nvjpegEncoderStateDestroy = encoderStateDestroy;
  lib.nvjpegEncoderParamsCreate = encoderParamsCreate;
  lib.nvjpegEncoderParamsDestroy = encoderParamsDestroy;
  lib.nvjpegEncoderParamsSetQuality = setQuality;
  lib.nvjpegEncoderParamsSetSamplingFactors = setSamplingFactors;
  lib.nvjpegEncodeImage = encodeImage;
  lib.nvjpegEncodeRetrieveBitstream = retrieveBitstream;
  lib.nvjpegGetImageInfo = imageInfo;
  lib.nvjpegJpegStateCreate = jpegStateCreate;
  lib.nvjpegJpegStateDestroy = jpegStateDestroy;
  lib.nvjpegDecode = decode;
}

// The registry is shared by all machines in the process, so entries of others are skipped. The map
// is keyed by address, so the order of the lines says nothing about the order of creation.
std::vector<std::string> simNvjpegLeaks(const SimMachine& machine) {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(g_live_mu);
  for (const auto& [p, live] : g_live) {
    if (live.machine != &machine) continue;
    out.push_back("NVIDIA card " + std::to_string(live.ordinal) + ": " + kindName(live.kind) + " not destroyed");
  }
  return out;
}

// A running total for the process; filling the table again doesn't reset it, so compare two
// readings to measure one stretch of work.
uint64_t simNvjpegCreateOverlaps() { return g_overlaps.load(); }

}  // namespace xk
