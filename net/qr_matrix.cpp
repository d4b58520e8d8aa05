/*
 * Turns text into a square of dark and light modules with the qrcodegen library, and that square
 * into terminal text. encodeQr copies the library's modules inward by the quiet zone; both
 * renderers read the result through QrMatrix::dark, which answers light outside the square.
 */
#include "net/qr_matrix.h"

#include <stdexcept>

#include <qrcodegen.hpp>

namespace xk {

namespace {

qrcodegen::QrCode::Ecc eccOf(int level) {
  switch (level) {
    case 0: return qrcodegen::QrCode::Ecc::LOW;
    case 2: return qrcodegen::QrCode::Ecc::QUARTILE;
    case 3: return qrcodegen::QrCode::Ecc::HIGH;
    default: return qrcodegen::QrCode::Ecc::MEDIUM;
  }
}

}  // namespace

QrMatrix encodeQr(const std::string& text, int level) {
  QrMatrix matrix;
  try {
    const qrcodegen::QrCode code = qrcodegen::QrCode::encodeText(text.c_str(), eccOf(level));
    const int32_t side = code.getSize();
    // A side of 21 gives 21 + 8 = 29 and 841 modules, zeroed first so that the quiet zone stays
    // light and just the dark ones need writing.
    matrix.size = side + 2 * kQrQuietZone;
    matrix.modules.assign(static_cast<size_t>(matrix.size) * static_cast<size_t>(matrix.size), 0);
    for (int32_t y = 0; y < side; ++y)
      for (int32_t x = 0; x < side; ++x)
        if (code.getModule(x, y))
          matrix.modules[static_cast<size_t>(y + kQrQuietZone) * static_cast<size_t>(matrix.size) +
                         static_cast<size_t>(x + kQrQuietZone)] = 1;
  } catch (const std::length_error&) {
    return QrMatrix{};
  }
  return matrix;
}

std::string renderConsoleQr(const QrMatrix& matrix, bool half_blocks) {
  std::string out;
  if (matrix.size <= 0) return out;
  if (half_blocks) {
    // The size is odd (a QR side is 17 + 4 * version), so the last line's lower row lies past the
    // matrix and is drawn light: 29 rows give 15 lines.
    for (int32_t row = 0; row < matrix.size; row += 2) {
      for (int32_t col = 0; col < matrix.size; ++col) {
        out += matrix.dark(row, col) ? "\x1b[30m" : "\x1b[97m";
        out += matrix.dark(row + 1, col) ? "\x1b[40m" : "\x1b[107m";
        out += "\u2580";
      }
      // The reset comes before the newline so that the background does not run on past the code.
      out += "\x1b[0m\n";
    }
  } else {
    for (int32_t row = 0; row < matrix.size; ++row) {
      for (int32_t col = 0; col < matrix.size; ++col) out += matrix.dark(row, col) ? "\x1b[40m  " : "\x1b[107m  ";
      out += "\x1b[0m\n";
    }
  }
  return out;
}

std::string renderPlainQr(const QrMatrix& matrix, bool half_blocks) {
  std::string out;
  if (matrix.size <= 0) return out;
  if (half_blocks) {
    static constexpr const char* kCell[4] = {" ", "\u2584", "\u2580", "\u2588"};  // by upper, lower dark
    for (int32_t row = 0; row < matrix.size; row += 2) {
      // Upper dark and lower light give 2 + 0 = 2, the upper half block.
      for (int32_t col = 0; col < matrix.size; ++col)
        out += kCell[(matrix.dark(row, col) ? 2 : 0) + (matrix.dark(row + 1, col) ? 1 : 0)];
      out += '\n';
    }
  } else {
    for (int32_t row = 0; row < matrix.size; ++row) {
      for (int32_t col = 0; col < matrix.size; ++col) out += matrix.dark(row, col) ? "##" : "  ";
      out += '\n';
    }
  }
  return out;
}

}  // namespace xk
