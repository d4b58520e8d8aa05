// Rendering a report the way the program does (the built resources: fonts and reference data) and
// reading it back as pdftotext -layout does, for the report's tests.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "report/pdf_report.h"
#include "tests/support/build_paths.h"
#include "tests/support/run_capture.h"
#include "tests/support/temp_dir.h"

namespace xk::test {

// The report with XK_RESOURCE_DIR at the resources the build put beside the program.
inline Result<std::string> renderReport(const nlohmann::json& doc, const PdfOptions& options = {}) {
  const std::string program = XK_TEST_BINARY;
  ::setenv("XK_RESOURCE_DIR", (program.substr(0, program.rfind('/')) + "/resources").c_str(), 1);
  return renderPdfReport(doc, options);
}

inline std::string pdfText(const std::string& pdf_bytes) {
  TempDir dir;
  const std::string path = dir.write("r.pdf", pdf_bytes);
  return runCapture({"/usr/bin/pdftotext", "-layout", path, "-"}).out;
}

// The rendered report's text with every run of blanks and line breaks made one blank.
inline std::string reportText(const nlohmann::json& doc, const PdfOptions& options = {}) {
  auto pdf = renderReport(doc, options);
  if (!pdf.ok()) return "(no report: " + pdf.error().context + ")";
  return std::regex_replace(pdfText(pdf.value()), std::regex("\\s+"), " ");
}

// From the heading to the first of the ends that follows it (a page's footer always ends it),
// trailing blanks cut; empty when the heading is not there.
inline std::string sectionOf(const std::string& text, const std::string& heading, std::vector<std::string> ends = {}) {
  const size_t at = text.find(heading);
  if (at == std::string::npos) return {};
  ends.push_back("Generated offline");
  size_t end = text.size();
  for (const std::string& e : ends) end = std::min(end, text.find(e, at + heading.size()));
  std::string section = text.substr(at, end - at);
  while (!section.empty() && section.back() == ' ') section.pop_back();
  return section;
}

}  // namespace xk::test
