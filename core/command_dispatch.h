// Dispatch by command name. The handlers live in the subsystems above core; the program's entry
// point wires them into a CommandTable through the row builders below, so adding a handler is a
// one-line change there. A row builder given an empty function still reads and refuses the
// command's arguments, then answers that the command is not available in this build.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "core/check_options.h"
#include "core/cli_options.h"
#include "core/gfx_burn_options.h"
#include "core/test_config.h"

namespace xk {

// Gets the global options and the command line without the global options: argv[0] is the
// program path, argv[1] the command. Answers the process exit code.
using CommandHandler = std::function<int(CliOptions& options, int argc, char** argv)>;

class CommandTable {
 public:
  // Adds the row of a command name, or replaces it.
  void set(const std::string& name, CommandHandler handler);
  // The row's handler, or null when the table has no such command.
  const CommandHandler* find(const std::string& name) const;

 private:
  std::map<std::string, CommandHandler> m_rows;
};

// "--help"/"-h"/"help" print the usage (0); "--version"/"-V"/"version" the version block (0); a
// row of the table runs its handler; an unknown option in the command's place is refused in one
// line (3); any other name prints "unknown command" and the usage (3).
int dispatchCommand(const CommandTable& table, CliOptions& options, int argc, char** argv);

// Whether the word in the command's place is an option nobody takes: it begins with "-" and is
// neither a row of the table nor a help or version word.
bool isUnknownOption(const CommandTable& table, const std::string& word);
// Prints the one line refusing such a word; answers 3.
int refuseUnknownOption(const std::string& word);

// Prints "error: <command> is not available in this build" on stderr; answers 3.
int notAvailable(const char* command);

// The profile, close-when-done flag and options a GUI start receives.
using GuiLauncher = std::function<int(CliOptions& options, const std::string& profile, bool close_when_done)>;

// Row builders, one per way a command reads its arguments.
// A command that takes no argument: any argument after it is refused.
CommandHandler takesNothing(std::function<int(CliOptions&)> run);
// A command that reads its own arguments.
CommandHandler ownArguments(std::function<int(int argc, char** argv)> run);
CommandHandler ownArgumentsWithOptions(std::function<int(CliOptions&, int argc, char** argv)> run);
// The same, and a standard exception from the handler is "<command>: this document cannot be
// read: <what>" with exit 3.
CommandHandler ownArgumentsGuarded(std::function<int(int argc, char** argv)> run);
// "pdf": its arguments and whether no-upload is in force; a standard exception is reported as above.
CommandHandler pdfCommand(std::function<int(int argc, char** argv, bool no_upload)> run);
// "analyze <dir>": further arguments ignored; a standard exception is reported as above.
CommandHandler analyzeCommand(std::function<int(const std::string& dir)> run);
// "vram" with its options.
CommandHandler vramCommand(std::function<int(CliOptions&, const VramOptions&)> run);
// "burnin" with its options; an argument the options refuse (BurninOptions::refused) and a "--load"
// list that switches on no load block are refused.
CommandHandler burninCommand(std::function<int(CliOptions&, const BurninOptions&)> run);
// "interconnect [--buffer-mb N]..." into a default configuration's buffer_bytes (N >= 1).
CommandHandler interconnectCommand(std::function<int(CliOptions&, const TestConfig&)> run);
// "nccl [seconds] [--msg-mb N]..." into nccl_seconds and nccl_message_bytes (N >= 1).
CommandHandler ncclCommand(std::function<int(CliOptions&, const TestConfig&)> run);
// "gfx" with the graphics-burn options, its two switches and its work scale.
CommandHandler gfxCommand(
    std::function<int(const GfxBurnOptions&, bool video_encode, bool no_telemetry, double work_scale)> run);
// "diagnose [--server <url>]...": a copy of the options whose upload is the last server given,
// and true (the command resolves the results server itself).
CommandHandler diagnoseCommand(std::function<int(CliOptions, bool resolve_server)> run);
// "gui [--autostart [profile]] [--autoclose]".
CommandHandler guiCommand(GuiLauncher run);

}  // namespace xk
