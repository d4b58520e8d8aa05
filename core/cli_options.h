// The global options of the command line and the small option readers the command parsers share.
#pragma once

#include <cstdint>
#include <optional>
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

// An argument a command does not take as it stands: an unknown option or a value option without
// its value (`allowed` and `earlier` empty), a value that is not what its option takes (`allowed`),
// or a value given a second time where one is taken (`earlier`).
struct Refusal {
  std::string argument;  // the option, or what a bare argument stands for ("the number of seconds")
  std::string value;     // the value given
  std::string allowed;   // what the value may be: "a whole number from 0 to 2147483647"
  std::string earlier;   // the value given before this one
};

// Prints the refusal as one line on stderr: refuseOption's line; or "<command>: <argument> must be
// <allowed>, not "<value>". Nothing was run."; or "<command>: <argument> is given twice, "<earlier>"
// and "<value>". Nothing was run.". Answers 3.
int refuseArgument(const char* command, const Refusal& refusal);

// "a whole number from <lo> to <hi>", in the active language.
std::string wholeNumberText(int64_t lo, int64_t hi);
// "one of <names>", in the active language.
std::string oneOfText(const std::string& names);

// Reads the value of the option at argv[i] (optionValue) as a whole number from lo to hi by the
// rule of parseCount: digits only, so no sign, point or unit. Stores it, moves i onto the value and
// answers nullopt; otherwise the refusal: the option without a value, or the value and the range.
std::optional<Refusal> countOption(int argc, char** argv, int& i, int32_t lo, int32_t hi, int32_t& out);

// A bare argument given where a number of seconds from lo to hi stands: nullopt when it is one
// (stored in out), else the refusal naming "the number of seconds". An argument that begins with
// "-" and is not a negative number is an unknown option.
std::optional<Refusal> secondsArgument(const char* arg, int32_t lo, int32_t hi, int32_t& out);

// Records whether no_upload came from the flag, then turns it on when the user's saved local-only
// setting is on.
void applySavedNoUpload(CliOptions& options);

}  // namespace xk
