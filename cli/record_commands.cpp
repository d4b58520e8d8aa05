/*
 * Commands that read saved records and print them: as JSON, as a QR code for submission, as a
 * specimen's history or as a ranking, plus the one that shows or changes the no-upload setting.
 * The run commands load through loadRunJson, which separates a refusal with a reason from text
 * that is merely empty. Results go to standard output and complaints to standard error, so output
 * can be piped even when the exit code is 3, the code for bad usage or a failed read.
 */
#include "cli/record_commands.h"

#include <cstdio>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/local_store.h"
#include "core/texts.h"
#include "core/utf8.h"
#include "net/http_post.h"
#include "net/qr_matrix.h"
#include "net/qr_submission.h"
#include "core/bounded_json.h"
#include "records/cbor_document.h"
#include "records/integrity/integrity.h"
#include "records/integrity/record_log.h"
#include "records/run_paths.h"
#include "records/specimen_history.h"
#include "report/repair_history.h"
#include "report/score_card.h"
#include "report/console.h"

namespace xk {

namespace {

constexpr const char* kQrUsage = "qr needs a run.json path: quenvale qr <run.json> [--ascii] [--fb]\n";
constexpr const char* kCatUsage = "cat needs an artifact path: quenvale cat <run.json>\n";
constexpr int kQrLevelM = 1;

// Written by length, so percent signs and zero bytes in a record pass through unchanged.
void writeOut(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

int runCat(int argc, char** argv) {
  const char* path = nullptr;
  for (int i = 2; i < argc && path == nullptr; ++i)
    if (argv[i][0] != '-') path = argv[i];
  if (path == nullptr) {
    std::fputs(kCatUsage, stderr);
    return 3;
  }
  // A record log prints as the sequence it is, also while it holds a single record.
  if (!isRecordLogName(path)) {
    // A file not named as a record log is tried as a single document first. If that gives neither
    // text nor a refusal, control falls through and the file is read as a record sequence.
    std::string refusal;
    const std::string text = loadRunJson(path, refusal);
    if (!text.empty()) {
      writeOut(text + "\n");
      return 0;
    }
    if (!refusal.empty()) {
      std::fprintf(stderr, "cat: cannot read %s: %s\n", path, refusal.c_str());
      return 3;
    }
  }
  const RecordLogRead read = readRecordLogChecked(path);
  // Failure only when there is neither a record nor a reason; a refusal with no records is left to
  // the message at the end.
  if (read.records.empty() && read.refusal.empty()) {
    std::fprintf(stderr, "cat: cannot open or decode %s (expects a CBOR/JSON run artifact or record sequence)\n", path);
    return 3;
  }
  // Strict: invalid UTF-8 in a record throws, and the command's guard reports it.
  if (!read.records.empty()) writeOut(nlohmann::json(read.records).dump() + "\n");
  // A torn tail ends the sequence; a whole record refused for what it holds is said, as in one item.
  if (read.refusal.empty()) return 0;
  // Records read before the refusal are already printed: with three good ones, the output is an
  // array of three, this line says "past record 3", and the exit code is 3.
  std::fprintf(stderr, "cat: cannot read %s past record %zu: %s\n", path, read.records.size(), read.refusal.c_str());
  return 3;
}

// Answers false, with nothing printed, when the run gives no submission payload or the link does
// not fit a code. The link is also printed as text under the code, for a reader who cannot scan
// it.
bool printSubmitQr(const std::string& run_json, bool ascii, bool with_heading, bool framebuffer,
                   const std::string& server) {
  (void)framebuffer;
  const std::optional<QrSubmission> payload = qrSubmitPayload(run_json);
  if (!payload) return false;
  const std::string link = qrSubmitUrl(*payload, qrRelayBaseUrl(server));
  const QrMatrix code = encodeQr(link, kQrLevelM);
  if (code.size == 0) return false;
  if (with_heading) std::printf("\n%s\n\n", tr("qr.offline_submit"));
  // The console is switched before the code is written, because the non-ASCII form needs UTF-8
  // output to show properly.
  if (!ascii) useUtf8Console();
  writeOut((useColour() ? renderConsoleQr(code, !ascii) : renderPlainQr(code, !ascii)) + "\n");
  writeOut(link + "\n");
  std::fflush(stdout);
  return true;
}

// An extra after a run: it does nothing when output is redirected, and a record that cannot be
// read or encoded is passed over without a message.
void printOfflineSubmitQr(const std::string& run_path, const std::string& server) {
  if (!stdoutIsConsole()) return;
  const std::string text = loadRunJson(run_path);
  if (!text.empty()) printSubmitQr(text, false, true, false, server);
}

int runQr(int argc, char** argv) {
  bool ascii = false, framebuffer = false;
  const char* path = nullptr;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--ascii")
      ascii = true;
    else if (arg == "--fb")
      framebuffer = true;
    else if (path == nullptr && !arg.starts_with("-"))
      path = argv[i];
  }
  if (path == nullptr) {
    std::fputs(kQrUsage, stderr);
    return 3;
  }
  std::string refusal;
  const std::string text = loadRunJson(path, refusal);
  if (!refusal.empty()) {
    std::fprintf(stderr, "qr: cannot read %s: %s\n", path, refusal.c_str());
    return 3;
  }
  if (text.empty()) {
    std::fprintf(stderr, "qr: cannot open or decode %s\n", path);
    return 3;
  }
  // A code is made only for a record as it was sealed, as an upload is.
  if (!integrityHashOf(text).empty() && !sealHolds(text)) {
    std::fprintf(stderr, tr("cli.qr.seal_broken"), path);
    std::fputc('\n', stderr);
    return 3;
  }
  // A record without an integrity hash passes the seal test above, as there is nothing to compare,
  // and is turned away here.
  if (!printSubmitQr(text, ascii, false, framebuffer)) {
    std::fprintf(stderr, "qr: %s has no integrity hash / too large -- cannot build a submit QR\n", path);
    return 3;
  }
  return 0;
}

int runHistory(int argc, char** argv) {
  bool as_json = false;
  const char* id = nullptr;
  for (int i = 2; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--json")
      as_json = true;
    else if (id == nullptr)
      id = argv[i];
  }
  if (id == nullptr) {
    std::fputs("history needs a specimen id: quenvale history <specimen_id> [--json]\n", stderr);
    return 3;
  }
  const SpecimenHistoryRead history = readSpecimenHistory(id);
  const std::vector<nlohmann::json>& rows = history.rows;
  // Worked out before any output, since both the JSON marker and the exit code depend on it.
  const HistoryChainBreak broken = firstHistoryChainBreak(rows);
  if (as_json) {
    // The row where the chain breaks carries "chain_broken": "changed" or "unlinked".
    for (size_t i = 0; i < rows.size(); ++i) {
      // The marker goes into a copy; the rows read from the history stay as they were.
      nlohmann::json row = rows[i];
      if (broken.kind != ChainBreak::none && broken.row == i)
        row["chain_broken"] = broken.kind == ChainBreak::changed ? "changed" : "unlinked";
      // One object per line. Invalid UTF-8 is replaced here, whereas the dump in runCat throws on
      // it, so a damaged history can still be listed.
      writeOut(row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    }
  } else if (!rows.empty() || history.damage.empty()) {
    // A history that exists but cannot be read whole is not "no history": what was read is shown,
    // then the damage.
    // Rows of a damaged file may hold bytes that are no text: shown replaced, as everywhere else.
    for (const std::string& line : repairHistoryLines(id, rows)) writeOut(sanitizeUtf8(line) + "\n");
  }
  // Damage is reported ahead of a broken chain and returns at once, so a history with both gets
  // this message alone.
  if (!history.damage.empty()) {
    std::fprintf(stderr, "error: the history of specimen %s (%s) is damaged: %zu row%s read, %s\n", id,
                 history.path.c_str(), rows.size(), rows.size() == 1 ? "" : "s", history.damage.c_str());
    return 3;
  }
  // A history whose chain does not verify was edited: what it shows cannot be vouched for.
  if (broken.kind != ChainBreak::none) {
    // The row index counts from zero and is shown from one: a break at index 0 of 4 rows is given
    // as 1 and 4. The casts match the integer arguments the translated format takes.
    std::fprintf(stderr, tr("cli.history.chain_error"), id, history.path.c_str(), static_cast<int>(broken.row + 1),
                 static_cast<int>(rows.size()));
    std::fprintf(stderr, "\n");
    return 3;
  }
  return 0;
}

// Exit code 0 means the runs were ranked, 2 that they were scored but not ranked, and 3 that
// nothing could be scored.
int runScore(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("score needs run.json file(s): quenvale score <run.json> [more.json ...]\n", stderr);
    return 3;
  }
  std::vector<ScoredRun> runs;
  for (int i = 2; i < argc; ++i) {
    std::string refusal;
    const std::string text = loadRunJson(argv[i], refusal);
    if (!refusal.empty()) {
      std::fprintf(stderr, "score: cannot read %s: %s\n", argv[i], refusal.c_str());
      // A file that cannot be used is skipped, so the others are still scored and the exit code
      // does not reflect it unless none is left.
      continue;
    }
    if (text.empty()) {
      std::fprintf(stderr, "score: cannot open or decode %s\n", argv[i]);
      continue;
    }
    nlohmann::json document = parseJsonBounded(text);
    if (document.is_discarded()) {
      std::fprintf(stderr, "score: bad run artifact in %s\n", argv[i]);
      continue;
    }
    // Runs are labelled by file name without the folder, so a/run.json and b/run.json both appear
    // as run.json.
    runs.push_back({std::filesystem::path(argv[i]).filename().string(), std::move(document)});
  }
  // Every file was refused in its own line: there is nothing more to say.
  if (runs.empty()) return 3;
  const ScoreOutcome outcome = rankRuns(runs);
  if (!outcome.scored) {
    std::fputs("score: no burn-in metrics found (score a `quenvale collect` run, or run `quenvale burnin --json <f>` "
               "first and score that file)\n",
               stderr);
    return 3;
  }
  std::string text = "\n";
  for (const std::string& line : reportCardLines(runs, outcome)) text += line + "\n";
  writeOut(text + "\n");
  return outcome.ranked ? 0 : 2;
}

int runSettings(int argc, char** argv) {
  Result<std::string> dir = dataDir();
  if (!dir) {
    std::fprintf(stderr, "settings: %s\n", dir.error().context.c_str());
    return 3;
  }
  // Changes the wording of the "off" state alone: with no server address known, switching
  // no-upload off gets its own text.
  const bool server_known = !serverBaseUrl("").empty();
  const auto stateLine = [&](bool on) {
    std::printf("%s\n", tr(on ? "cli.settings.on" : server_known ? "cli.settings.off" : "cli.settings.off_no_server"));
  };
  if (argc == 2) {
    std::printf(tr("cli.settings.title"), dir->c_str());
    std::printf("\n");
    stateLine(readLocalOnly(*dir));
    return 0;
  }
  // The shape has to match exactly; a missing value, an extra word or anything but "on" or "off"
  // gets the usage line and leaves the setting alone.
  const bool change = argc == 4 && std::string_view(argv[2]) == "no-upload" &&
                      (std::string_view(argv[3]) == "on" || std::string_view(argv[3]) == "off");
  if (!change) {
    std::fputs("usage: quenvale settings [no-upload on|off]\n", stderr);
    return 3;
  }
  const bool on = std::string_view(argv[3]) == "on";
  Result<Unit> written = writeLocalOnly(*dir, on);
  if (!written) {
    std::fprintf(stderr, "settings: %s\n", written.error().context.c_str());
    return 3;
  }
  // Reached only after the write succeeded, so a state that was not stored is not announced.
  stateLine(on);
  return 0;
}

}  // namespace xk
