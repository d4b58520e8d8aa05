#include "cli/analyze_command.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/platform_utils.h"
#include "core/run_on_threads.h"
#include "records/cbor_document.h"
#include "records/cbor_document_view.h"
#include "report/analyze_report.h"

namespace xk {

namespace {

namespace fs = std::filesystem;

constexpr uintmax_t kFileCap = uintmax_t{64} << 20;
// Files read between two merges, per thread: enough that the threads rarely wait for the slowest
// file of a batch, few enough that the documents' values held at once stay small.
constexpr std::size_t kFilesPerThreadAndBatch = 64;

bool isRunFileName(std::string_view name) { return name.size() > 9 && name.ends_with(".run.cbor"); }

// One run file of the folder, in the order the folder lists them.
struct RunFile {
  std::string name, path;
};

// What reading one file gave: the warning printed in its place, and its values when it loaded.
struct ReadFile {
  std::string warning;
  bool loaded = false;
  AnalyzeRun run;
};

// What one thread keeps from one file to the next: the bytes of the file and the view of them.
struct Reader {
  std::string bytes;
  CborDocumentView view;
};

// How reading a file's bytes went.
struct FileRead {
  bool read = false;        // bytes hold the whole file
  bool size_known = false;  // size holds its size (the file may be over the cap, then not read)
  uintmax_t size = 0;
};

// The whole file at path into bytes, with one open, one stat and, for a file of the size stated,
// one read; a file over the cap is not read. Its size is known also when it cannot be opened.
FileRead readFileInto(const std::string& path, std::string& bytes) {
  FileRead got;
  struct stat st {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    got.size_known = ::stat(path.c_str(), &st) == 0;
    got.size = got.size_known ? uintmax_t(st.st_size) : 0;
    return got;
  }
  if (::fstat(fd, &st) == 0) {
    got.size_known = true;
    got.size = uintmax_t(st.st_size);
  }
  if (got.size_known && S_ISREG(st.st_mode) && got.size > 0 && got.size <= kFileCap) {
    bytes.resize(std::size_t(got.size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += std::size_t(n);
    }
    got.read = done == bytes.size();
  }
  ::close(fd);
  return got;
}

ReadFile readRunFile(const RunFile& file, Reader& reader) {
  ReadFile read;
  const FileRead bytes = readFileInto(file.path, reader.bytes);
  // A file whose size cannot be read is read anyway.
  if (bytes.size_known && bytes.size > kFileCap) {
    char line[512];
    std::snprintf(line, sizeof line, "warning: skipping %s (%.1f MiB exceeds %llu MiB cap)\n", file.name.c_str(),
                  static_cast<double>(bytes.size) / 1048576.0, static_cast<unsigned long long>(kFileCap >> 20));
    read.warning = line;
    return read;
  }
  // A record in the plain form this program writes is read in place; anything else (damaged,
  // refused, or holding a value its text reads back differently) the general way, which decides
  // what it is.
  if (bytes.read && reader.view.build(reader.bytes)) {
    read.loaded = true;
    read.run = gatherAnalyzeRun(reader.view);
    return read;
  }
  std::string refusal;
  const nlohmann::json document = loadRunDocument(file.path, refusal);
  if (!refusal.empty()) read.warning = "warning: skipping " + file.name + ": " + refusal + "\n";
  if (document.is_discarded()) return read;
  read.loaded = true;
  read.run = gatherAnalyzeRun(document);
  return read;
}

// Reads files [0, n) on up to `threads` threads, each taking the next unread file; the calling
// thread reads too, and reads alone when no thread can be started.
void readAll(const std::vector<RunFile>& files, std::vector<ReadFile>& reads, int threads) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    Reader reader;
    for (std::size_t i = next.fetch_add(1); i < files.size(); i = next.fetch_add(1))
      reads[i] = readRunFile(files[i], reader);
  };
  runOnThreads(work, threads);
}

}  // namespace

int analyzeFolder(const std::string& dir, int threads, std::FILE* out, std::FILE* err) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    std::fprintf(err, "error: not a directory: %s\n", dir.c_str());
    return 3;
  }
  threads = std::max(1, threads);
  const std::size_t batch = kFilesPerThreadAndBatch * std::size_t(threads);
  AnalyzeCorpus corpus;
  bool any = false;
  // A batch is read on the other threads while this one lists the next and adds the batch before
  // in the folder's order, so the report and the warnings are the same for any number of threads.
  std::vector<RunFile> listed, reading;
  std::vector<ReadFile> being_read, read;
  std::thread reader;
  struct JoinAtExit {
    std::thread& thread;
    ~JoinAtExit() {
      if (thread.joinable()) thread.join();
    }
  } join_at_exit{reader};
  auto awaitBatch = [&] {
    if (reader.joinable()) reader.join();
    read.swap(being_read);
  };
  auto startBatch = [&] {
    reading.swap(listed);
    listed.clear();
    being_read.assign(reading.size(), ReadFile{});
    if (reading.empty()) return;
    if (threads > 1) {
      try {
        reader = std::thread([&, readers = threads - 1] { readAll(reading, being_read, readers); });
        return;
      } catch (const std::system_error&) {
      }
    }
    readAll(reading, being_read, threads);
  };
  auto addBatch = [&] {
    for (const ReadFile& file : read) {
      if (!file.warning.empty()) std::fputs(file.warning.c_str(), err);
      if (!file.loaded) continue;
      any = true;
      corpus.add(file.run);
    }
    read.clear();
  };
  auto nextBatch = [&] {
    awaitBatch();
    startBatch();
    addBatch();
  };
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    std::error_code type_error;
    if (!isRunFileName(name) || !entry.is_regular_file(type_error)) continue;
    listed.push_back({std::move(name), entry.path().string()});
    if (listed.size() == batch) nextBatch();
  }
  nextBatch();  // the last listed
  nextBatch();  // and the last read
  if (!any) {
    std::fprintf(out, "No *.run.cbor files found in %s\n", dir.c_str());
    return 3;
  }
  // Each group's lines as it is finished, so that only a few groups' rows are held at once.
  std::string report = analyzeReportHead(corpus.counts());
  int groups = 0, outliers = 0;
  corpus.forEachGroup(
      [&](const AnalyzeGroup& group) {
        ++groups;
        report += analyzeGroupLines(group, &outliers);
      },
      threads);
  report += analyzeReportSummary(groups, outliers);
  std::fwrite(report.data(), 1, report.size(), out);
  return outliers > 0 ? 1 : 0;
}

int runAnalyze(const std::string& dir) {
  return analyzeFolder(dir, static_cast<int>(hostCpusOfThisProcess()), stdout, stderr);
}

}  // namespace xk
