#include "gui/engine/journal_lines.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace xk::gui {
namespace {

bool isCapital(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// A capital after one of these ("/tmp/runs/QV", "tmp.AbC", "x-RAY") is inside a word of a path
// or a name, not the start of a mark.
bool joinsBefore(char c) { return isLower(c) || isCapital(c) || isDigit(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '~'; }
// The capitals at `end` run on into a longer word ("QVs", "QV/runs", "QV_1", "QV.tmp"); a full
// stop that ends a sentence does not join.
bool runsOn(const std::string& line, size_t end) {
  if (end >= line.size()) return false;
  const char c = line[end];
  if (c == '.') return end + 1 < line.size() && (isLower(line[end + 1]) || isCapital(line[end + 1]) || isDigit(line[end + 1]));
  return isLower(c) || c == '/' || c == '_';
}
bool inCapitalWord(char c) {
  return isCapital(c) || (c >= '0' && c <= '9') || c == ' ' || c == '&' || c == '-' || c == '/';
}

const char* styleCode(char letter) {
  switch (letter) {
    case 'B': return "\x1b[90m";
    case 'C': return "\x1b[96m";
    case 'D': return "\x1b[93m";
    case 'E': return "\x1b[91m";
    case 'F': return "\x1b[0;94m";
    case 'G': return "\x1b[0;37m";
    case 'H': return "\x1b[0;1m";
    default: return "\x1b[0m";
  }
}

}  // namespace

std::string clockText(int64_t unixMs) {
  const time_t seconds = static_cast<time_t>(unixMs / 1000);
  struct tm local {};
  localtime_r(&seconds, &local);
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

std::string journalLineText(int64_t unixMs, const std::string& text) { return "[" + clockText(unixMs) + "] " + text + "\n"; }

std::string journalLineStyles(const std::string& line, int32_t tone) {
  std::string styles(line.size(), tone == 2 ? 'B' : 'A');
  size_t start = 0;
  const size_t bracket = line.find(']');
  if (bracket != std::string::npos) {
    for (size_t i = 0; i <= bracket; ++i) styles[i] = 'B';
    start = bracket + 2;
  }
  if (tone == 2) return styles;
  for (size_t i = start; i < line.size(); ++i) {
    if (!isCapital(line[i]) || (i > start && joinsBefore(line[i - 1]))) continue;
    size_t end = i;
    while (end < line.size() && inCapitalWord(line[end])) ++end;
    if (runsOn(line, end)) {
      // Its last blank-separated piece begins a longer word ("RUN /tmp/..."): the mark ends before it.
      const size_t blank = line.rfind(' ', end - 1);
      end = blank != std::string::npos && blank > i ? blank : i;
    }
    while (end > i && line[end - 1] == ' ') --end;
    if (end - i >= 2) {
      for (size_t k = i; k < end; ++k) styles[k] = 'C';
      break;
    }
  }
  if (tone >= 3 && tone <= 7) {
    size_t value = start;
    const size_t equals = line.size() > 2 ? line.find(" = ") : std::string::npos;
    if (equals != std::string::npos) value = equals + 3;
    for (size_t i = value; i < line.size(); ++i) styles[i] = static_cast<char>('D' + (tone - 3));
  }
  return styles;
}

std::string ansiJournalLine(const std::string& line, const std::string& styles, bool terminal) {
  if (!terminal || styles.size() != line.size()) return line;
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (i == 0 || styles[i] != styles[i - 1]) out += styleCode(styles[i]);
    out += line[i];
  }
  out += styleCode('A');
  return out;
}

std::string ansiJournalLine(const std::string& line, const std::string& styles) {
  static const bool terminal = isatty(1) == 1;
  return ansiJournalLine(line, styles, terminal);
}

}  // namespace xk::gui
