// The journal's lines as text: the time stamp, the style letter of every byte ('A' plain, 'B' time
// and dim lines, 'C' the first capital word, 'D' to 'H' the value of tones 3 to 7) and the same
// line with terminal colours for standard output.
#pragma once

#include <cstdint>
#include <string>

namespace xk::gui {

// "HH:MM:SS" of the local time.
std::string clockText(int64_t unixMs);
// "[HH:MM:SS] text\n".
std::string journalLineText(int64_t unixMs, const std::string& text);
// One style letter per byte of the line.
std::string journalLineStyles(const std::string& line, int32_t tone);
// The line with a colour code before each change of style and a reset at its end, when standard
// output is a terminal (decided once); else the line unchanged.
std::string ansiJournalLine(const std::string& line, const std::string& styles);
// The same for a chosen answer to "is standard output a terminal".
std::string ansiJournalLine(const std::string& line, const std::string& styles, bool terminal);

}  // namespace xk::gui
