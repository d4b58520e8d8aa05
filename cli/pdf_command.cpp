/*
 * Loads a saved run record as JSON text, parses it, renders the report in memory and puts it in
 * place with one atomic replace. Each stage has its own message and exit code 3, and nothing is
 * written until the stages before it have succeeded. The server address reaches the renderer only
 * when uploads are not switched off.
 */
#include "cli/pdf_command.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/atomic_replace.h"
#include "core/bounded_json.h"
#include "core/cli_options.h"
#include "core/texts.h"
#include "net/http_post.h"
#include "records/cbor_document.h"
#include "report/partial_run_summary.h"
#include "report/pdf_report.h"

namespace xk {

namespace {

int usage() {
  std::fprintf(stderr, "pdf needs an artifact path: quenvale pdf <run.cbor> [-o report.pdf]\n");
  return 3;
}

// Whether the two paths name one file (the input exists, so an existing output is compared by
// identity, whatever its spelling).
bool sameFile(const std::string& a, const std::string& b) {
  // The error-code overload does not throw when the output does not exist yet; it answers false,
  // which here rightly means two different files.
  std::error_code ec;
  return a == b || std::filesystem::equivalent(a, b, ec);
}

}  // namespace

int runPdf(int argc, char** argv, bool keep_local) {
  if (argc < 3) return usage();
  std::string input, output, server;
  for (int i = 2; i < argc; ++i) {
    const char* arg = argv[i];
    // Tested once ahead of the branches, which keeps each argv[++i] below inside the argument
    // list.
    const bool takes_value =
        std::strcmp(arg, "-o") == 0 || std::strcmp(arg, "--out") == 0 || std::strcmp(arg, "--server") == 0;
    // Without its value the report would go where it was not asked to, or link where it was not.
    if (takes_value && i + 1 >= argc) return refuseOption("pdf", arg);
    if (std::strcmp(arg, "-o") == 0 || std::strcmp(arg, "--out") == 0) {
      output = argv[++i];
    } else if (std::strcmp(arg, "--server") == 0) {
      server = argv[++i];
    } else if (input.empty() && arg[0] != '-') {
      input = arg;
    }
  }
  if (input.empty()) return usage();
  std::string refusal;
  const std::string text = loadRunJson(input, refusal);
  // Asked before the empty-text test, so that a file refused for a stated reason is reported with
  // that reason and not as one that cannot be decoded.
  if (!refusal.empty()) {
    std::fprintf(stderr, "pdf: cannot read %s: %s\n", input.c_str(), refusal.c_str());
    return 3;
  }
  if (text.empty()) {
    std::fprintf(stderr,
                 "pdf: cannot open or decode %s (expects a run record in CBOR, as quenvale writes it -- "
                 "docs/wire_format.md)\n",
                 input.c_str());
    return 3;
  }
  const nlohmann::json doc = parseJsonBounded(text);
  if (doc.is_discarded()) {
    std::fprintf(stderr, "pdf: %s decoded but is not a run document\n", input.c_str());
    return 3;
  }
  // The default is filled in before the comparison, so a derived path is checked against the input
  // just like a given one.
  if (output.empty()) output = pdfPathFor(input);
  if (sameFile(output, input)) {
    std::fprintf(stderr, "pdf: the report would replace its run file %s -- nothing written\n", input.c_str());
    return 3;
  }
  PdfOptions options;
  options.local_only = keep_local;
  if (!keep_local) options.server_url = serverBaseUrl(server);
  auto rendered = renderPdfReport(doc, options);
  if (!rendered) {
    std::fprintf(stderr, "pdf: %s\n", rendered.error().context.c_str());
    return 3;
  }
  // The report is complete in memory by now, so a rendering failure leaves an earlier report at
  // this path untouched.
  auto written = atomicReplace(output, rendered.value());
  if (!written) {
    std::fprintf(stderr, "pdf: cannot write %s (%s)\n", output.c_str(), written.error().context.c_str());
    return 3;
  }
  // The translated text is itself the format string: each translation has to take exactly one
  // string argument.
  std::printf(tr("cli.wrote"), output.c_str());
  std::printf("\n");
  return 0;
}

}  // namespace xk
