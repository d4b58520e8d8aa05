// QR codes ready to draw: the module matrix of a text with its quiet zone, and the console form.
// The console, the GUI's QR widget and the PDF report all draw from a QrMatrix.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xk {

// Light modules around the code on every side.
inline constexpr int32_t kQrQuietZone = 4;

struct QrMatrix {
  int32_t size = 0;              // modules per side, quiet zone included; 0 when the text did not fit
  std::vector<uint8_t> modules;  // size * size, row-major, 1 dark, 0 light

  bool dark(int32_t row, int32_t column) const {
    return row >= 0 && column >= 0 && row < size && column < size &&
           modules[static_cast<size_t>(row) * static_cast<size_t>(size) + static_cast<size_t>(column)] != 0;
  }
};

// The smallest code (versions 1 to 40, any mask, segment modes chosen by the text) that holds text at
// the error-correction level (0 L, 1 M, 2 Q, 3 H, any other value M), raised while the text still
// fits. A text too long for version 40 gives size 0.
QrMatrix encodeQr(const std::string& text, int level);

// The matrix as console text with colour escapes: dark modules black, light ones bright white.
// Half blocks: one line per two module rows, each column an upper half block (UTF-8) whose
// foreground is the upper module and background the lower. Otherwise one line per row, two blanks
// a module. Every line ends with a colour reset and a newline; size 0 gives an empty text.
std::string renderConsoleQr(const QrMatrix& matrix, bool half_blocks);

// The matrix as plain text, for output where colour is off: every dark module inked, light ones
// blank. Half blocks: one line per two module rows, each column "█", "▀", "▄" or a blank (UTF-8) by
// its upper and lower module. Otherwise printable ASCII: one line per row, "##" a dark module and
// two blanks a light one. Every line ends with a newline; size 0 gives an empty text.
std::string renderPlainQr(const QrMatrix& matrix, bool half_blocks);

// Prepares the console for the half blocks. Linux terminals take UTF-8 as written: nothing to do.
inline void useUtf8Console() {}

}  // namespace xk
