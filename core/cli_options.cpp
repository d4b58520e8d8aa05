/*
 * Splits a command line into the options that hold for the whole program and the arguments left
 * for one command, and gives the command parsers shared readers for counts and seconds.
 * splitGlobalOptions fills CliOptions and returns what remains; applySavedNoUpload reads
 * no_upload, so it has to run after that. countOption and secondsArgument hand back a Refusal
 * instead of printing, and refuseArgument turns it into a line on stderr and exit code 3. The
 * texts from tr serve as printf formats, so their conversions must match the arguments passed in
 * number, order and type.
 */
#include "core/cli_options.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/local_store.h"
#include "core/texts.h"

namespace xk {

namespace {

bool is(const char* arg, const char* name) { return std::strcmp(arg, name) == 0; }

}  // namespace

const char* optionValue(int argc, char** argv, int i) {
  if (i + 1 >= argc) return nullptr;
  const char* v = argv[i + 1];
  // Only a leading "--" or an exact "-y" is taken for an option, so "-5" still comes back as a
  // value and the caller can refuse it with its range.
  if (std::strncmp(v, "--", 2) == 0 || is(v, "-y")) return nullptr;
  return v;
}

bool parseCount(const char* text, int32_t& out) {
  if (!text || !*text) return false;
  int64_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    // Checked after each digit, so value is at most 2147483647 when it is multiplied and the
    // 64-bit product cannot overflow; "2147483648" fails at its last digit.
    if (value > 2147483647) return false;
  }
  out = static_cast<int32_t>(value);
  return true;
}

bool intOption(int argc, char** argv, int& i, const char* name, int32_t& out) {
  if (!is(argv[i], name)) return false;
  int at = i;
  int32_t value = 0;
  if (countOption(argc, argv, at, 0, 2147483647, value)) return false;
  out = value;
  i = at;
  return true;
}

SplitArgs splitGlobalOptions(int argc, char** argv, CliOptions& options) {
  SplitArgs split;
  if (argc > 0) split.args.push_back(argv[0]);
  struct ValueOption {
    const char* name;
    std::string* into;
  };
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // Worked out again for each argument because it depends on what has been kept so far: "--json"
    // before "history" is still the global option, while after it the null target below lets it
    // fall through to args.
    bool json_is_history_flag = split.args.size() >= 2 && is(split.args[1], "history");
    const ValueOption value_options[] = {
        {"--vendor", &split.vendor},
        {"--upload", &options.upload},
        {"--telemetry", &options.telemetry},
        {"--json", json_is_history_flag ? nullptr : &options.json},
        {"--lang", &split.lang},
    };
    bool taken = false;
    for (const auto& opt : value_options) {
      if (!opt.into || !is(arg, opt.name)) continue;
      const char* value = optionValue(argc, argv, i);
      if (!value) {
        // opt.name points to a string literal, so it stays valid after the local table is gone.
        split.missing_value = opt.name;
        return split;
      }
      *opt.into = value;
      ++i;
      taken = true;
      break;
    }
    if (taken) continue;
    if (is(arg, "--no-upload")) {
      options.no_upload = true;
    } else if (is(arg, "--redact")) {
      options.redact = true;
    } else if (is(arg, "--production")) {
      options.production = true;
    } else if (is(arg, "--yes") || is(arg, "-y")) {
      options.yes = true;
    } else if (is(arg, "--no-live-upload")) {
      options.live_upload = false;
    } else if (is(arg, "--amd")) {
      split.vendor = "amd";
    } else if (is(arg, "--nvidia")) {
      split.vendor = "nvidia";
    } else {
      split.args.push_back(argv[i]);
    }
  }
  if (options.production) options.redact = true;
  return split;
}

bool isSendingCommand(const std::string& command) {
  return command == "collect" || command.empty() || command == "--no-gui" || command == "diagnose" ||
         command == "recover" || command == "upload";
}

const char* optionNotForCommand(const std::string& command, bool upload_given, bool telemetry_given,
                                bool json_given) {
  if (upload_given && !isSendingCommand(command) && command != "gui") return "--upload";
  if (telemetry_given && command != "collect" && !command.empty() && command != "--no-gui" && command != "burnin" &&
      command != "gui") {
    return "--telemetry";
  }
  if (json_given && (command == "gfx" || command == "didt")) return "--json";
  return nullptr;
}

int refuseOption(const char* command, const char* argument) {
  std::fprintf(stderr, tr("cli.option.refused"), command, argument);
  std::fputc('\n', stderr);
  return 3;
}

int refuseArgument(const char* command, const Refusal& refusal) {
  if (!refusal.earlier.empty()) {
    std::fprintf(stderr, tr("cli.option.twice"), command, refusal.argument.c_str(), refusal.earlier.c_str(),
                 refusal.value.c_str());
  } else if (!refusal.allowed.empty()) {
    std::fprintf(stderr, tr("cli.option.bad_value"), command, refusal.argument.c_str(), refusal.allowed.c_str(),
                 refusal.value.c_str());
  } else {
    // refuseOption ends its own line, so this branch returns before the newline below.
    return refuseOption(command, refusal.argument.c_str());
  }
  std::fputc('\n', stderr);
  return 3;
}

std::string wholeNumberText(int64_t lo, int64_t hi) {
  const std::string from = std::to_string(lo), to = std::to_string(hi);
  char text[256];
  std::snprintf(text, sizeof text, tr("cli.option.whole_number"), from.c_str(), to.c_str());
  return text;
}

std::string oneOfText(const std::string& names) {
  char text[512];
  std::snprintf(text, sizeof text, tr("cli.option.one_of"), names.c_str());
  return text;
}

std::optional<Refusal> countOption(int argc, char** argv, int& i, int32_t lo, int32_t hi, int32_t& out) {
  const char* value = optionValue(argc, argv, i);
  if (value == nullptr) return Refusal{argv[i], "", "", ""};
  int32_t n = 0;
  if (!parseCount(value, n) || n < lo || n > hi) return Refusal{argv[i], value, wholeNumberText(lo, hi), ""};
  out = n;
  ++i;
  return std::nullopt;
}

std::optional<Refusal> secondsArgument(const char* arg, int32_t lo, int32_t hi, int32_t& out) {
  int32_t n = 0;
  if (parseCount(arg, n) && n >= lo && n <= hi) {
    out = n;
    return std::nullopt;
  }
  // "-5" is refused with the allowed range, "-x" as an unknown option. Reading arg[1] is valid
  // even for a lone "-", which still has its terminator, and the cast keeps isdigit defined for
  // bytes above 127.
  const bool negative_number = arg[0] == '-' && std::isdigit(static_cast<unsigned char>(arg[1]));
  if (arg[0] == '-' && !negative_number) return Refusal{arg, "", "", ""};
  return Refusal{tr("cli.option.seconds"), arg, wholeNumberText(lo, hi), ""};
}

void applySavedNoUpload(CliOptions& options) {
  // Copied before the saved setting is read, so it reflects the flag alone. A second call on the
  // same options would count the saved setting as the flag.
  options.no_upload_by_flag = options.no_upload;
  if (options.no_upload) return;
  Result<std::string> dir = dataDir();
  if (dir.ok() && readLocalOnly(dir.value())) options.no_upload = true;
}

}  // namespace xk
