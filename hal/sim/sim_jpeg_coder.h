// The JPEG coding behind the simulated nvJPEG: libjpeg-turbo on the host, baseline with the
// library's standard tables and its accurate integer transforms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace xk {

// A JPEG stream's frame: its size, its component count and each component's sampling factors.
struct SimJpegFrame {
  int width = 0;
  int height = 0;
  int components = 0;
  int h_samp[4] = {};
  int v_samp[4] = {};
};

// Encodes interleaved RGB rows (`pitch` bytes apart) at `quality` with each chroma component
// sampled 1 in `chroma_h` across and 1 in `chroma_v` down (1, 1 for 4:4:4). False when the library
// refuses the image.
bool simJpegEncode(const uint8_t* rgb, int width, int height, size_t pitch, int quality, int chroma_h, int chroma_v,
                   std::vector<uint8_t>& out);

// Reads the stream's header; false when it is not a JPEG stream the library can read.
bool simJpegReadFrame(const uint8_t* data, size_t length, SimJpegFrame& frame);

// Decodes the stream into tight interleaved RGB (width x 3 bytes a row); false on a damaged stream.
bool simJpegDecodeRgb(const uint8_t* data, size_t length, std::vector<uint8_t>& rgb, SimJpegFrame& frame);

}  // namespace xk
