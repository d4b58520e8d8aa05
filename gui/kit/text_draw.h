// All text of the desktop application is measured and drawn here: one line in a face, size,
// colour and letter spacing; a baseline centred in a box; ellipsis; caps labels; bold markup and
// label heads; and word wrapping of styled runs with line breaking for CJK text and right-to-left
// lines laid out from the right edge. The functions draw into the current drawing context and keep
// no state. Tracking is extra advance after every character as a fraction of the type size.
#pragma once

#include "gui/kit/kit.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace xk::gui {

struct TextRun {
  std::string text;  // UTF-8
  Face face = Face::MonoRegular;
  int32_t colour = kPrimaryText;
};

// Whether the selected language is written right to left, so rows of items read from the right.
bool rightToLeftLanguage();

int textWidth(const std::string& text, Face face, int size, double tracking = 0.0);
// Draws one line; returns its advance in pixels. Right-to-left text ends at x + width.
int drawText(const std::string& text, int x, int baseline, Face face, int size, int32_t colour, double tracking = 0.0);
int centeredBaseline(int top, int height, Face face, int size);
// The text, or its longest head followed by "…" that fits maxWidth; "…" alone when none does.
std::string ellipsize(const std::string& text, Face face, int size, int maxWidth);

std::string upperText(const std::string& text);
int drawCaps(const std::string& text, int x, int baseline, int32_t colour);  // MonoMedium 11, tracking 0.16
int capsWidth(const std::string& text);
// Caps text wrapped into lines of 18 px; returns the height (one line for an empty text).
int wrapCaps(const std::string& text, int x, int y, int width, int32_t colour, bool draw);

// "<b>" .. "</b>" pieces alternate plain and bold, starting plain; an unclosed "<b>" makes the
// rest bold and a "</b>" outside bold is ordinary text. Empty pieces are dropped.
std::vector<TextRun> markupRuns(const std::string& text, Face plainFace, int32_t plainColour, Face boldFace,
                                int32_t boldColour);
// Just past the first ':' or U+FF1A; none when there is neither or the text begins with it.
std::optional<size_t> labelSplitPos(const std::string& text);
std::vector<TextRun> labelRuns(const std::string& text, Face bodyFace, int32_t bodyColour, Face headFace,
                               int32_t headColour);

int runsWidth(const std::vector<TextRun>& runs, int size, double tracking);
// Runs on one line, each on its own centred baseline; returns the x where they end.
int drawRunsLine(const std::vector<TextRun>& runs, int x, int top, int height, int size, double tracking);

// Break tokens: Latin text breaks after blanks (a word keeps its trailing blank); wide text may
// break between any two characters, never before closing nor after opening punctuation.
std::vector<std::string> breakTokens(const std::string& text);
// Wraps the runs into width; returns count of lines * lineHeight. With draw false only measures.
int wrapRuns(const std::vector<TextRun>& runs, int x, int y, int width, int size, int lineHeight, bool draw);

}  // namespace xk::gui
