#include "net/qr_matrix.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/local_store.h"
#include "net/qr_submission.h"
#include "tests/records/records_test_keys.h"
#include "tests/support/run_capture.h"
#include "tests/support/temp_dir.h"

namespace xk {
namespace {

using Image = std::vector<std::vector<bool>>;  // rows of pixels, true for dark

Image imageOfMatrix(const QrMatrix& m) {
  Image image(static_cast<size_t>(m.size), std::vector<bool>(static_cast<size_t>(m.size)));
  for (int32_t r = 0; r < m.size; ++r)
    for (int32_t c = 0; c < m.size; ++c) image[size_t(r)][size_t(c)] = m.modules[size_t(r * m.size + c)] == 1;
  return image;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Reads one colour escape ("ESC [ <n> m") at pos; -1 when there is none.
int escapeAt(const std::string& line, size_t& pos) {
  if (line.compare(pos, 2, "\x1b[") != 0) return -1;
  const size_t m = line.find('m', pos);
  if (m == std::string::npos) return -1;
  const int code = std::atoi(line.substr(pos + 2, m - pos - 2).c_str());
  pos = m + 1;
  return code;
}

// The console's half blocks turned back into pixels: two rows per line, the foreground colour above
// and the background below. Anything unexpected leaves the image empty.
Image imageOfHalfBlocks(const std::string& text) {
  Image image;
  for (const std::string& line : linesOf(text)) {
    std::vector<bool> upper, lower;
    size_t pos = 0;
    for (;;) {
      const int fg = escapeAt(line, pos);
      if (fg == 0 && pos == line.size()) break;
      const int bg = escapeAt(line, pos);
      if ((fg != 30 && fg != 97) || (bg != 40 && bg != 107) || line.compare(pos, 3, "\u2580") != 0) return {};
      pos += 3;
      upper.push_back(fg == 30);
      lower.push_back(bg == 40);
    }
    image.push_back(upper);
    image.push_back(lower);
  }
  return image;
}

// Two blanks a module, the background colour telling dark from light.
Image imageOfTwoBlanks(const std::string& text) {
  Image image;
  for (const std::string& line : linesOf(text)) {
    std::vector<bool> row;
    size_t pos = 0;
    for (;;) {
      const int bg = escapeAt(line, pos);
      if (bg == 0 && pos == line.size()) break;
      if ((bg != 40 && bg != 107) || line.compare(pos, 2, "  ") != 0) return {};
      pos += 2;
      row.push_back(bg == 40);
    }
    image.push_back(row);
  }
  return image;
}

// What zbarimg reads from the image drawn as a PBM with scale pixels a module; "" when nothing.
std::string scanned(const Image& image, const std::string& path, int scale = 4) {
  if (image.empty()) return "";
  std::ofstream out(path);
  out << "P1\n" << image[0].size() * size_t(scale) << " " << image.size() * size_t(scale) << "\n";
  for (const auto& row : image)
    for (int y = 0; y < scale; ++y) {
      for (bool dark : row)
        for (int x = 0; x < scale; ++x) out << (dark ? "1 " : "0 ");
      out << "\n";
    }
  out.close();
  std::string text = test::runCapture({"/usr/bin/zbarimg", "--raw", "-q", path}).out;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string stripEscapes(const std::string& line) {
  std::string out;
  for (size_t pos = 0; pos < line.size();) {
    if (escapeAt(line, pos) >= 0) continue;
    out += line[pos++];
  }
  return out;
}

TEST(QrMatrix, SubmissionLinksReadBackThroughZbarFromEveryDrawing) {
  ::setenv("XK_QR_RELAY", "https://relay.example.test/q", 1);
  test::TempDir store;
  ASSERT_TRUE(writeReportSig(store.path(), test::makeCert(), test::kInstallSeed).ok());
  const std::string run = "{\"run\":{\"verdict\":\"Pass\"},\"integrity\":{\"hash\":\"" + std::string(64, 'c') + "\"}}";
  QrSubmissionSources unsigned_sources = qrMachineSources();
  unsigned_sources.data_dir.clear();
  QrSubmissionSources signed_sources = qrMachineSources();
  signed_sources.data_dir = store.path();

  for (const QrSubmissionSources& sources : {unsigned_sources, signed_sources}) {
    const std::optional<QrSubmission> record = qrSubmitPayload(run, sources);
    ASSERT_TRUE(record.has_value());
    const std::string link = qrSubmitUrl(*record, qrRelayBaseUrl());
    ASSERT_EQ(link.rfind("HTTPS://RELAY.EXAMPLE.TEST/Q/S/", 0), 0u);
    SCOPED_TRACE(link);
    const QrMatrix matrix = encodeQr(link, 1);
    ASSERT_GT(matrix.size, 0);
    EXPECT_EQ(scanned(imageOfMatrix(matrix), store.path() + "/matrix.pbm"), link);
    EXPECT_EQ(scanned(imageOfHalfBlocks(renderConsoleQr(matrix, true)), store.path() + "/half.pbm"), link);
    EXPECT_EQ(scanned(imageOfTwoBlanks(renderConsoleQr(matrix, false)), store.path() + "/blanks.pbm"), link);
  }
}

TEST(QrMatrix, VersionOneCodeHasItsQuietZoneAndConsoleShapes) {
  const QrMatrix m = encodeQr("HELLO", 1);
  ASSERT_EQ(m.size, 29);
  ASSERT_EQ(m.modules.size(), 29u * 29u);
  for (int32_t i = 0; i < m.size; ++i)
    for (int32_t q = 0; q < kQrQuietZone; ++q) {
      EXPECT_FALSE(m.dark(q, i) || m.dark(i, q) || m.dark(m.size - 1 - q, i) || m.dark(i, m.size - 1 - q));
    }
  // The finder pattern's corner sits just inside the quiet zone.
  EXPECT_TRUE(m.dark(4, 4) && m.dark(4, 24) && m.dark(24, 4));

  const std::vector<std::string> half = linesOf(renderConsoleQr(m, true));
  ASSERT_EQ(half.size(), 15u);
  std::string blocks;
  for (int i = 0; i < 29; ++i) blocks += "\u2580";
  for (const std::string& line : half) EXPECT_EQ(stripEscapes(line), blocks) << line;
  // The last line's lower halves lie past the matrix: light.
  EXPECT_EQ(imageOfHalfBlocks(renderConsoleQr(m, true))[29], std::vector<bool>(29, false));

  const std::string blanks = renderConsoleQr(m, false);
  const std::vector<std::string> rows = linesOf(blanks);
  ASSERT_EQ(rows.size(), 29u);
  for (const std::string& line : rows) EXPECT_EQ(stripEscapes(line), std::string(58, ' '));
  EXPECT_EQ(rows[0].substr(rows[0].size() - 4), "\x1b[0m");
  EXPECT_EQ(blanks.back(), '\n');
}

TEST(QrMatrix, LevelSelectsErrorCorrectionAndTooLongTextGivesNoCode) {
  // 25 alphanumeric characters fill version 1 at L; M and Q need version 2, H version 3.
  const std::string text(25, 'A');
  struct Case {
    int level;
    int32_t size;
  } cases[] = {{0, 29}, {1, 33}, {2, 33}, {3, 37}, {7, 33}, {-1, 33}};
  for (const Case& c : cases) EXPECT_EQ(encodeQr(text, c.level).size, c.size) << c.level;

  const QrMatrix too_long = encodeQr(std::string(7100, '7'), 1);
  EXPECT_EQ(too_long.size, 0);
  EXPECT_TRUE(too_long.modules.empty());
  EXPECT_EQ(renderConsoleQr(too_long, true), "");
  EXPECT_EQ(renderConsoleQr(too_long, false), "");
}

}  // namespace
}  // namespace xk
