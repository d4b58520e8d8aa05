// A check's evidence in the reader's language. The run record keeps the English its check wrote
// (stored files rely on it); what a reader is shown is rendered from the text table at display
// time: a clause that reads as the English of one of the table's evidence texts is given in the
// reader's words with the same values, and any other clause is shown as written.
//
// Clauses are the parts of a text between "; " (then between ", ") outside brackets; the values a
// text's conversions stand for are rendered the same way in turn, so a list inside a clause ("opened
// 8 s into the window, at its end") reads in the reader's words too.
#pragma once

#include <string>

namespace xk {

// The text itself in English, or when no table text matches any of its clauses.
std::string localizedEvidence(const std::string& english);

}  // namespace xk
