#include "hal/sim/sim_jpeg_coder.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace xk {

namespace {

// The library reports a fatal error through error_exit, which must not return: it jumps back to
// the call that started the coding. Only plain C data lives in the frames it jumps across.
struct JumpError {
  jpeg_error_mgr mgr;
  std::jmp_buf back;
};

void jumpBack(j_common_ptr info) { std::longjmp(reinterpret_cast<JumpError*>(info->err)->back, 1); }
void quiet(j_common_ptr, int) {}

// The library's stream in `*buf` (malloc'd by it) and its size; false on a refusal.
bool encodeToMemory(const uint8_t* rgb, int width, int height, size_t pitch, int quality, int chroma_h, int chroma_v,
                    unsigned char** buf, unsigned long* size) {
  jpeg_compress_struct info;
  JumpError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jumpBack;
  err.mgr.emit_message = quiet;
  if (setjmp(err.back)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, buf, size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  info.comp_info[0].h_samp_factor = chroma_h;
  info.comp_info[0].v_samp_factor = chroma_v;
  for (int c = 1; c < 3; ++c) info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + static_cast<size_t>(info.next_scanline) * pitch);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

// Reads the header and, with `rgb`, decodes into it (width x height x 3 bytes, sized by the caller
// after the header: `size_rgb` is called between the two).
bool decodeFromMemory(const uint8_t* data, size_t length, SimJpegFrame* frame, std::vector<uint8_t>* rgb) {
  jpeg_decompress_struct info;
  JumpError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jumpBack;
  err.mgr.emit_message = quiet;
  if (setjmp(err.back)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, static_cast<unsigned long>(length));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  frame->width = static_cast<int>(info.image_width);
  frame->height = static_cast<int>(info.image_height);
  frame->components = info.num_components;
  for (int c = 0; c < info.num_components && c < 4; ++c) {
    frame->h_samp[c] = info.comp_info[c].h_samp_factor;
    frame->v_samp[c] = info.comp_info[c].v_samp_factor;
  }
  if (rgb == nullptr) {
    jpeg_destroy_decompress(&info);
    return true;
  }
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  const size_t row_bytes = static_cast<size_t>(info.output_width) * 3;
  uint8_t* base = rgb->data();
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = base + static_cast<size_t>(info.output_scanline) * row_bytes;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

}  // namespace

bool simJpegEncode(const uint8_t* rgb, int width, int height, size_t pitch, int quality, int chroma_h, int chroma_v,
                   std::vector<uint8_t>& out) {
  if (width < 1 || height < 1 || pitch < static_cast<size_t>(width) * 3) return false;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const bool ok = encodeToMemory(rgb, width, height, pitch, quality, chroma_h, chroma_v, &buf, &size);
  if (ok) out.assign(buf, buf + size);
  std::free(buf);
  return ok;
}

bool simJpegReadFrame(const uint8_t* data, size_t length, SimJpegFrame& frame) {
  frame = SimJpegFrame{};
  if (data == nullptr || length == 0) return false;
  return decodeFromMemory(data, length, &frame, nullptr);
}

bool simJpegDecodeRgb(const uint8_t* data, size_t length, std::vector<uint8_t>& rgb, SimJpegFrame& frame) {
  if (!simJpegReadFrame(data, length, frame)) return false;
  // Bounded: the frame's own size, which a header may state up to 65535 x 65535.
  constexpr uint64_t kMaxPixels = uint64_t{1} << 28;
  const uint64_t pixels = static_cast<uint64_t>(frame.width) * static_cast<uint64_t>(frame.height);
  if (pixels == 0 || pixels > kMaxPixels) return false;
  rgb.assign(static_cast<size_t>(pixels) * 3, 0);
  return decodeFromMemory(data, length, &frame, &rgb);
}

}  // namespace xk
