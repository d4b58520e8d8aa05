// The global options of the command line and the small option readers the command parsers share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xk {

// Built by start-up and passed to every command handler.
struct CliOptions {
  std::string json;       // "--json <path>": also write this command's run document there
  std::string telemetry;  // "--telemetry <path>": stream telemetry records there
  std::string upload;     // "--upload <url>": the results server to send to
  bool no_upload = false;          // "--no-upload" or the saved setting
  bool no_upload_by_flag = false;  // no_upload came from the flag (messages name "--no-upload")
  bool redact = false;             // "--redact", implied by "--production"
  bool production = false;
  bool yes = false;                // "--yes"/"-y": no confirmation before heavy load
  bool live_upload = true;         // cleared by "--no-live-upload"
};

struct SplitArgs {
  std::vector<char*> args;  // what remains, the program path first, in command-line order
  std::string lang;
  std::string vendor;       // "--vendor <v>", or "amd"/"nvidia" from "--amd"/"--nvidia"; the last wins
  const char* missing_value = nullptr;  // the value option whose value was missing; the walk stopped there
};

// Takes the global options out of argv wherever they stand (before, after or among a command's own
// arguments). After "history" is kept as the command, "--json" is its own flag and stays.
SplitArgs splitGlobalOptions(int argc, char** argv, CliOptions& options);

// The argument after position i when there is one, it does not begin with "--" and is not "-y".
const char* optionValue(int argc, char** argv, int i);

// When argv[i] is `name` and its value is 1+ digits not above 2147483647: stores it, moves i onto
// the value and answers true. Otherwise false with nothing changed.
bool intOption(int argc, char** argv, int& i, const char* name, int32_t& out);

// A non-empty run of digits whose value never exceeds 2147483647; out untouched otherwise.
bool parseCount(const char* text, int32_t& out);

// Commands that may send to the results server: "collect", "" (no command), "--no-gui", "diagnose",
// "recover", "upload".
bool isSendingCommand(const std::string& command);

// The global option the command does not accept ("--upload", "--telemetry" or "--json"), or null.
// "--json" is refused by the commands that keep no run record ("gfx", "didt").
const char* optionNotForCommand(const std::string& command, bool upload_given, bool telemetry_given,
                                bool json_given = false);

// Prints the refusal of an argument of a command on stderr; answers 3.
int refuseOption(const char* command, const char* argument);

// Records whether no_upload came from the flag, then turns it on when the user's saved local-only
// setting is on.
void applySavedNoUpload(CliOptions& options);

}  // namespace xk
