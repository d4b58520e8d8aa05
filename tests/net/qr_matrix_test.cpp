#include "net/qr_matrix.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/local_store.h"
#include "net/qr_submission.h"
#include "tests/records/records_test_keys.h"
#include "tests/support/qr_image.h"
#include "tests/support/run_capture.h"
#include "tests/support/temp_dir.h"

namespace xk::qr_matrix_test {
namespace {

using test::Image;
using test::escapeAt;
using test::imageOfHalfBlocks;
using test::imageOfTwoBlanks;
using test::linesOf;
using test::scanned;

Image imageOfMatrix(const QrMatrix& m) {
  Image image(static_cast<size_t>(m.size), std::vector<bool>(static_cast<size_t>(m.size)));
  for (int32_t r = 0; r < m.size; ++r)
    for (int32_t c = 0; c < m.size; ++c) image[size_t(r)][size_t(c)] = m.modules[size_t(r * m.size + c)] == 1;
  return image;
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
}  // namespace xk::qr_matrix_test
