// The console drawings of a QR code turned back into pixels, and what zbarimg reads from them.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_capture.h"

namespace xk::test {

using Image = std::vector<std::vector<bool>>;  // rows of pixels, true for dark

inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Reads one colour escape ("ESC [ <n> m") at pos; -1 when there is none.
inline int escapeAt(const std::string& line, size_t& pos) {
  if (line.compare(pos, 2, "\x1b[") != 0) return -1;
  const size_t m = line.find('m', pos);
  if (m == std::string::npos) return -1;
  const int code = std::atoi(line.substr(pos + 2, m - pos - 2).c_str());
  pos = m + 1;
  return code;
}

// The console's half blocks turned back into pixels: two rows per line, the foreground colour above
// and the background below. Anything unexpected leaves the image empty.
inline Image imageOfHalfBlocks(const std::string& text) {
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
inline Image imageOfTwoBlanks(const std::string& text) {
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

// The plain half blocks (no colour): each character inks the upper, the lower, both or neither
// module of its column.
inline Image imageOfPlainHalfBlocks(const std::string& text) {
  Image image;
  for (const std::string& line : linesOf(text)) {
    std::vector<bool> upper, lower;
    for (size_t pos = 0; pos < line.size();) {
      if (line[pos] == ' ') {
        upper.push_back(false);
        lower.push_back(false);
        ++pos;
        continue;
      }
      const std::string cell = line.substr(pos, 3);
      if (cell != "\u2580" && cell != "\u2584" && cell != "\u2588") return {};
      upper.push_back(cell != "\u2584");
      lower.push_back(cell != "\u2580");
      pos += 3;
    }
    image.push_back(upper);
    image.push_back(lower);
  }
  return image;
}

// "##" a dark module and two blanks a light one.
inline Image imageOfHashes(const std::string& text) {
  Image image;
  for (const std::string& line : linesOf(text)) {
    if (line.size() % 2 != 0) return {};
    std::vector<bool> row;
    for (size_t pos = 0; pos < line.size(); pos += 2) {
      const std::string cell = line.substr(pos, 2);
      if (cell != "##" && cell != "  ") return {};
      row.push_back(cell == "##");
    }
    image.push_back(row);
  }
  return image;
}

// What zbarimg reads from the image drawn as a PBM with scale pixels a module; "" when nothing.
inline std::string scanned(const Image& image, const std::string& path, int scale = 4) {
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


}  // namespace xk::test
