// The small offline commands over stored files: `cat` prints any of the system's CBOR files as
// JSON, `history` shows a specimen's repair timeline, `score` the report card of runs, `qr` draws a run's offline submission code, `settings` shows or changes the saved no-upload
// setting. Each takes the process's arguments with the global options removed (argv[1] is the
// command) and answers the exit code.
#pragma once

#include <string>

namespace xk {

// One CBOR item prints as indented JSON; a record sequence (a torn tail ends it), and a record log
// by its name (isRecordLogName) whatever it holds, as one compact line of an array; 3 when the file
// holds neither, or when a record is refused for what it holds (after the records before it).
int runCat(int argc, char** argv);

// `qr <run file> [--ascii] [--fb]`.
int runQr(int argc, char** argv);
// The code of the run (JSON text) and its link on standard output; false when the run has no
// integrity hash or the link does not fit a code. "--fb" draws nothing of its own: no framebuffer
// is driven, so the console form follows. Colour only where useColour allows it; otherwise plain
// text (with ascii, printable ASCII only). The link goes to qrRelayBaseUrl(server).
bool printSubmitQr(const std::string& run_json, bool ascii, bool with_heading, bool framebuffer,
                   const std::string& server = "");
// After a run whose upload to server left files waiting: its code with the heading, only on a
// terminal.
void printOfflineSubmitQr(const std::string& run_path, const std::string& server);

// `history <specimen id> [--json]`: the repair timeline, or with "--json" the rows as JSON lines.
int runHistory(int argc, char** argv);

// `score <run file>...`: the report card; 0 ranked, 2 not ranked, 3 nothing to score.
int runScore(int argc, char** argv);

// `settings` or `settings no-upload on|off`.
int runSettings(int argc, char** argv);

}  // namespace xk
