#include "cli/analyze_command.h"

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "core/bounded_json.h"
#include "records/cbor_document.h"
#include "report/analyze_report.h"

namespace xk {

namespace {

namespace fs = std::filesystem;

constexpr uintmax_t kFileCap = uintmax_t{64} << 20;

bool isRunFileName(std::string_view name) { return name.size() > 9 && name.ends_with(".run.cbor"); }

}  // namespace

int runAnalyze(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    std::fprintf(stderr, "error: not a directory: %s\n", dir.c_str());
    return 3;
  }
  AnalyzeCorpus corpus;
  bool any = false;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    std::error_code type_error;
    if (!isRunFileName(name) || !entry.is_regular_file(type_error)) continue;
    std::error_code size_error;
    const uintmax_t size = entry.file_size(size_error);
    if (!size_error && size > kFileCap) {
      std::fprintf(stderr, "warning: skipping %s (%.1f MiB exceeds %llu MiB cap)\n", name.c_str(),
                   static_cast<double>(size) / 1048576.0, static_cast<unsigned long long>(kFileCap >> 20));
      continue;
    }
    std::string refusal;
    const std::string text = loadRunJson(entry.path().string(), refusal);
    if (!refusal.empty()) std::fprintf(stderr, "warning: skipping %s: %s\n", name.c_str(), refusal.c_str());
    if (text.empty()) continue;
    any = true;
    corpus.add(parseJsonBounded(text));
  }
  if (!any) {
    std::printf("No *.run.cbor files found in %s\n", dir.c_str());
    return 3;
  }
  int outliers = 0;
  const std::string report = formatAnalyzeReport(corpus.finish(), &outliers);
  std::fwrite(report.data(), 1, report.size(), stdout);
  return outliers > 0 ? 1 : 0;
}

}  // namespace xk
