#include "core/startup.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/cli_options.h"
#include "core/texts.h"
#include "core/vendor_env.h"

namespace xk {

// On Linux a process shares its parent's terminal and terminals take UTF-8 bytes as they are, so
// there is no console to attach to and no code page to switch before the first line is printed.
int runProgram(int argc, char** argv, const CommandTable& table, const StartupHooks& hooks) {
  if (hooks.rerun) {
    if (std::optional<int> child = hooks.rerun(argc, argv)) return *child;
  }

  CliOptions options;
  SplitArgs split = splitGlobalOptions(argc, argv, options);
  if (!split.vendor.empty()) setVendorEnv(split.vendor);

  std::string lang = split.lang;
  if (lang.empty()) {
    const char* env = std::getenv("XK_LANG");
    if (env && *env) lang = env;
  }
  loadLanguage(lang);

  if (const char* vendor = std::getenv("XK_VENDOR"); vendor && !isKnownVendorName(vendor)) {
    std::fprintf(stderr, tr("cli.vendor.unknown"), vendor);
    std::fputc('\n', stderr);
    return 3;
  }
  if (split.missing_value) {
    std::fprintf(stderr, tr("cli.option.no_value"), split.missing_value);
    std::fputc('\n', stderr);
    return 3;
  }
  applySavedNoUpload(options);

  int rest_argc = static_cast<int>(split.args.size());
  split.args.push_back(nullptr);
  char** rest = split.args.data();
  std::string command = rest_argc > 1 ? rest[1] : "";
  if (isUnknownOption(table, command)) return refuseUnknownOption(command);
  if (const char* option =
          optionNotForCommand(command, !options.upload.empty(), !options.telemetry.empty(), !options.json.empty())) {
    std::fprintf(stderr, tr("cli.option.not_for_command"), option, command.c_str());
    std::fputc('\n', stderr);
    return 3;
  }
  if (command.empty()) {
    if (!hooks.open_gui) return notAvailable("gui");
    return hooks.open_gui(options, "", false);
  }
  return dispatchCommand(table, options, rest_argc, rest);
}

}  // namespace xk
