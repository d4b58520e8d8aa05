/*
 * Finds the handler for the word in argv[1] and adapts functions of differing signatures to the
 * one handler shape the table stores. The row builders return lambdas that hold their own copy of
 * run; those that read arguments themselves start at argv[2] and refuse with exit code 3 before
 * run is called. When nothing is refused, the exit code is the one run returns.
 */
#include "core/command_dispatch.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "core/profiles.h"
#include "core/texts.h"
#include "core/usage_text.h"

namespace xk {

namespace {

bool is(const char* arg, const char* name) { return std::strcmp(arg, name) == 0; }

constexpr int32_t kInt32Max = 2147483647;

// Returns body's own answer unchanged, or turns a std::exception into one stderr line and exit
// code 3. Anything else that is thrown passes through.
template <typename F>
int guarded(const char* command, F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: this document cannot be read: %s\n", command, e.what());
    return 3;
  }
}

}  // namespace

void CommandTable::set(const std::string& name, CommandHandler handler) { m_rows[name] = std::move(handler); }

const CommandHandler* CommandTable::find(const std::string& name) const {
  auto it = m_rows.find(name);
  return it == m_rows.end() ? nullptr : &it->second;
}

int notAvailable(const char* command) {
  std::fprintf(stderr, "error: %s is not available in this build\n", command);
  return 3;
}

namespace {

bool isHelpWord(const char* word) { return is(word, "--help") || is(word, "-h") || is(word, "help"); }
bool isVersionWord(const char* word) { return is(word, "--version") || is(word, "-V") || is(word, "version"); }

}  // namespace

// An empty word is not an option, and a table row whose name begins with "-" keeps that word from
// being refused.
bool isUnknownOption(const CommandTable& table, const std::string& word) {
  return !word.empty() && word[0] == '-' && table.find(word) == nullptr && !isHelpWord(word.c_str()) &&
         !isVersionWord(word.c_str());
}

int refuseUnknownOption(const std::string& word) {
  std::fprintf(stderr, tr("cli.option.unknown"), word.c_str());
  std::fputc('\n', stderr);
  return 3;
}

int dispatchCommand(const CommandTable& table, CliOptions& options, int argc, char** argv) {
  const char* command = argc > 1 ? argv[1] : "";
  // Help and version words are tested before the table, so a row under one of those names would
  // not be reached.
  if (isHelpWord(command)) {
    printUsage();
    return 0;
  }
  if (isVersionWord(command)) {
    printVersion();
    return 0;
  }
  // With no command the name looked up is "", which runs a handler only if the table has a row
  // under the empty name.
  if (const CommandHandler* handler = table.find(command)) return (*handler)(options, argc, argv);
  if (isUnknownOption(table, command)) return refuseUnknownOption(command);
  std::fprintf(stderr, "unknown command: %s\n", command);
  printUsage();
  return 3;
}

CommandHandler takesNothing(std::function<int(CliOptions&)> run) {
  return [run](CliOptions& options, int argc, char** argv) {
    if (argc > 2) return refuseOption(argv[1], argv[2]);
    return run ? run(options) : notAvailable(argv[1]);
  };
}

CommandHandler ownArguments(std::function<int(int, char**)> run) {
  return [run](CliOptions&, int argc, char** argv) { return run ? run(argc, argv) : notAvailable(argv[1]); };
}

CommandHandler ownArgumentsWithOptions(std::function<int(CliOptions&, int, char**)> run) {
  return [run](CliOptions& options, int argc, char** argv) {
    return run ? run(options, argc, argv) : notAvailable(argv[1]);
  };
}

CommandHandler ownArgumentsGuarded(std::function<int(int, char**)> run) {
  return [run](CliOptions&, int argc, char** argv) {
    // Tested outside guarded: calling an empty std::function throws std::bad_function_call, which
    // would be reported as an unreadable document.
    if (!run) return notAvailable(argv[1]);
    return guarded(argv[1], [&] { return run(argc, argv); });
  };
}

CommandHandler pdfCommand(std::function<int(int, char**, bool)> run) {
  return [run](CliOptions& options, int argc, char** argv) {
    if (!run) return notAvailable(argv[1]);
    // no_upload is read when the command runs, not when the row is built, so it carries the
    // setting in force by then.
    return guarded(argv[1], [&] { return run(argc, argv, options.no_upload); });
  };
}

CommandHandler analyzeCommand(std::function<int(const std::string&)> run) {
  return [run](CliOptions&, int argc, char** argv) {
    if (argc < 3) {
      std::fprintf(stderr, "analyze needs a corpus directory: quenvale analyze <dir>\n");
      return 3;
    }
    if (!run) return notAvailable(argv[1]);
    std::string dir = argv[2];
    return guarded(argv[1], [&] { return run(dir); });
  };
}

CommandHandler vramCommand(std::function<int(CliOptions&, const VramOptions&)> run) {
  return [run](CliOptions& options, int argc, char** argv) {
    VramOptions vram;
    if (std::optional<Refusal> refused = parseVramOptions(argc, argv, vram)) return refuseArgument(argv[1], *refused);
    return run ? run(options, vram) : notAvailable(argv[1]);
  };
}

CommandHandler burninCommand(std::function<int(CliOptions&, const BurninOptions&)> run) {
  return [run](CliOptions& options, int argc, char** argv) {
    BurninOptions burnin = parseBurninOptions(argc, argv);
    if (burnin.refused) return refuseArgument(argv[1], *burnin.refused);
    // A soak with no load block would pass without having loaded the card.
    TestConfig loads;
    // This pass only finds out whether any block is switched on, with warnings off. The list is
    // read a second time, with the parameter's default, only on the way to the refusal.
    parseLoadBlocks(loads, burnin.load, /*warn=*/false);
    if (!anyLoadSwitchOn(loads)) {
      parseLoadBlocks(loads, burnin.load);
      std::fprintf(stderr, "%s: --load %s switches on no load block. Nothing was run.\n", argv[1], burnin.load.c_str());
      return 3;
    }
    return run ? run(options, burnin) : notAvailable(argv[1]);
  };
}

CommandHandler interconnectCommand(std::function<int(CliOptions&, const TestConfig&)> run) {
  return [run](CliOptions& options, int argc, char** argv) {
    TestConfig config;
    for (int i = 2; i < argc; ++i) {
      int32_t mib = 0;
      if (!is(argv[i], "--buffer-mb")) return refuseOption(argv[1], argv[i]);
      // countOption leaves i on the value, and the loop's increment then steps past it. A repeated
      // option overwrites the earlier size.
      if (std::optional<Refusal> bad = countOption(argc, argv, i, 1, kInt32Max, mib)) {
        return refuseArgument(argv[1], *bad);
      }
      // Widened before multiplying: 4096 gives 4294967296 bytes, which does not fit in 32 bits.
      config.buffer_bytes = static_cast<uint64_t>(mib) * 1048576u;
    }
    return run ? run(options, config) : notAvailable(argv[1]);
  };
}

CommandHandler ncclCommand(std::function<int(CliOptions&, const TestConfig&)> run) {
  return [run](CliOptions& options, int argc, char** argv) {
    TestConfig config;
    for (int i = 2; i < argc; ++i) {
      int32_t n = 0;
      if (is(argv[i], "--msg-mb")) {
        if (std::optional<Refusal> bad = countOption(argc, argv, i, 1, kInt32Max, n)) {
          return refuseArgument(argv[1], *bad);
        }
        config.nccl_message_bytes = static_cast<uint64_t>(n) * 1048576u;
      } else if (std::optional<Refusal> bad = secondsArgument(argv[i], 0, kInt32Max, n)) {
        return refuseArgument(argv[1], *bad);
      } else {
        config.nccl_seconds = n;
      }
    }
    return run ? run(options, config) : notAvailable(argv[1]);
  };
}

CommandHandler gfxCommand(std::function<int(const GfxBurnOptions&, bool, bool, double)> run) {
  return [run](CliOptions&, int argc, char** argv) {
    GfxCommand gfx;
    if (!parseGfxOptions(argc, argv, gfx)) return 3;
    return run ? run(gfx.options, gfx.video_encode, gfx.no_telemetry, gfx.work_scale) : notAvailable(argv[1]);
  };
}

CommandHandler diagnoseCommand(std::function<int(CliOptions, bool)> run) {
  return [run](CliOptions& options, int argc, char** argv) {
    // The server goes into a copy, so the caller's options keep their own upload value.
    CliOptions copy = options;
    for (int i = 2; i < argc; ++i) {
      // "--server" without a usable value leaves this null and is refused by the same line as an
      // unknown argument.
      const char* server = is(argv[i], "--server") ? optionValue(argc, argv, i) : nullptr;
      if (!server) return refuseOption(argv[1], argv[i]);
      copy.upload = server;
      ++i;
    }
    return run ? run(copy, true) : notAvailable(argv[1]);
  };
}

CommandHandler guiCommand(GuiLauncher run) {
  return [run](CliOptions& options, int argc, char** argv) {
    std::string profile;
    bool close_when_done = false;
    for (int i = 2; i < argc; ++i) {
      if (is(argv[i], "--autostart")) {
        // The profile name is optional: "--autostart --autoclose" takes profileName(1) and leaves
        // "--autoclose" for the next turn of the loop. Without "--autostart" the profile passed on
        // stays empty.
        if (i + 1 < argc && argv[i + 1][0] != '-') {
          profile = argv[++i];
        } else {
          profile = profileName(1);
        }
      } else if (is(argv[i], "--autoclose")) {
        close_when_done = true;
      } else {
        return refuseOption(argv[1], argv[i]);
      }
    }
    return run ? run(options, profile, close_when_done) : notAvailable(argv[1]);
  };
}

}  // namespace xk
