// The PDF health report of a run document: its sections in a fixed order on A4 pages, written
// beside the run file (under pdfPathFor's name) or wherever the pdf command says.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace xk {

struct PdfOptions {
  std::string server_url;  // base of the online report's link; empty: no link
  std::string font_path;   // a TrueType font given explicitly; empty: searched for
  bool local_only = false;  // the run is not sent anywhere: the sheet says so instead of linking
};

// The bytes of the report. Fails when no usable font is found or the font does not parse. An
// exception a section meets in the document passes through to the caller.
Result<std::string> renderPdfReport(const nlohmann::json& doc, const PdfOptions& options);

// Writes the report of the run file beside it and prints "Wrote <path>"; prints a note on standard
// error when it cannot, and nothing for a run file that is not a readable run document. Never fails
// the command that calls it, and never replaces the run file itself. server_url is the results
// server the run is sent to, which the sheet's link and code name; empty: the run is kept on this
// computer, and the sheet says so instead of linking.
void writePdfReport(const std::string& run_file, const std::string& server_url);

}  // namespace xk
