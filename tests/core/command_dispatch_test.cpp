#include "core/command_dispatch.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/argv.h"

namespace xk::command_dispatch_test {
namespace {

using test::Argv;

struct Outcome {
  int code;
  std::string out, err;
};

Outcome dispatch(const CommandTable& table, std::vector<std::string> args, CliOptions options = {}) {
  Argv a(std::move(args));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int code = dispatchCommand(table, options, a.argc(), a.argv());
  return {code, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

TEST(Dispatch, BuiltInWordsAndUnknownCommands) {
  CommandTable t;
  Outcome help = dispatch(t, {"-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.rfind("quenvale\nusage:\n", 0), 0u);
  Outcome version = dispatch(t, {"-V"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out.rfind("quenvale 0.9.197\n  commit   ", 0), 0u);
  Outcome unknown = dispatch(t, {"Help"});
  EXPECT_EQ(unknown.code, 3);
  EXPECT_EQ(unknown.err, "unknown command: Help\n");
  EXPECT_EQ(unknown.out, help.out);
  // A word beginning with "-" in the command's place is an option nobody takes, not a command.
  t.set("--no-gui", takesNothing([](CliOptions&) { return 0; }));
  EXPECT_EQ(dispatch(t, {"--no-gui"}).code, 0);
  for (const char* option : {"--bogus", "-x", "-"}) {
    Outcome o = dispatch(t, {option, "discover"});
    EXPECT_EQ(o.code, 3);
    EXPECT_EQ(o.err, std::string("unknown option: ") + option +
                         " (not a global option; quenvale --help lists them). Nothing was run.\n");
    EXPECT_EQ(o.out, "");
  }
}

TEST(Dispatch, RowsWithoutHandlerReadArgumentsThenSayNotAvailable) {
  CommandTable t;
  t.set("bandwidth", takesNothing({}));
  t.set("interconnect", interconnectCommand({}));
  Outcome extra = dispatch(t, {"bandwidth", "--json"});
  EXPECT_EQ(extra.code, 3);
  EXPECT_EQ(extra.err, "bandwidth: unknown option, or an option without its value: --json. Nothing was run.\n");
  Outcome bare = dispatch(t, {"bandwidth"});
  EXPECT_EQ(bare.code, 3);
  EXPECT_EQ(bare.err, "error: bandwidth is not available in this build\n");
  EXPECT_EQ(dispatch(t, {"interconnect", "--buffer-mb", "64"}).err,
            "error: interconnect is not available in this build\n");
}

TEST(Dispatch, HandlersGetWhatTheirRowParsed) {
  CommandTable t;
  int calls = 0;
  TestConfig seen;
  auto keep = [&](CliOptions&, const TestConfig& c) {
    ++calls;
    seen = c;
    return 0;
  };
  t.set("interconnect", interconnectCommand(keep));
  t.set("nccl", ncclCommand(keep));

  EXPECT_EQ(dispatch(t, {"interconnect", "--buffer-mb", "64"}).code, 0);
  EXPECT_EQ(seen.buffer_bytes, 64ull << 20);
  EXPECT_EQ(dispatch(t, {"interconnect"}).code, 0);
  EXPECT_EQ(seen.buffer_bytes, 268435456u);
  EXPECT_EQ(dispatch(t, {"interconnect", "--buffer-mb", "1"}).code, 0);
  EXPECT_EQ(seen.buffer_bytes, 1ull << 20);
  for (const char* bad : {"64k", "0", "2147483648"}) {
    Outcome o = dispatch(t, {"interconnect", "--buffer-mb", bad});
    EXPECT_EQ(o.code, 3);
    EXPECT_EQ(o.err, std::string("interconnect: --buffer-mb must be a whole number from 1 to 2147483647, not \"") + bad +
                         "\". Nothing was run.\n");
  }
  EXPECT_EQ(dispatch(t, {"interconnect", "--buffer-mb"}).err,
            "interconnect: unknown option, or an option without its value: --buffer-mb. Nothing was run.\n");
  for (auto args : std::vector<std::vector<std::string>>{{"nccl", "30", "--msg-mb", "128"},
                                                        {"nccl", "--msg-mb", "128", "30"}}) {
    EXPECT_EQ(dispatch(t, args).code, 0);
    EXPECT_EQ(seen.nccl_seconds, 30);
    EXPECT_EQ(seen.nccl_message_bytes, 128ull << 20);
  }
  EXPECT_EQ(dispatch(t, {"nccl", "0", "--msg-mb", "1"}).code, 0);
  EXPECT_EQ(seen.nccl_seconds, 0);
  EXPECT_EQ(seen.nccl_message_bytes, 1ull << 20);
  const std::string kSeconds = "nccl: the number of seconds must be a whole number from 0 to 2147483647, not ";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"nccl", "-5"}, kSeconds + "\"-5\""},
      {{"nccl", ""}, kSeconds + "\"\""},
      {{"nccl", "2147483648"}, kSeconds + "\"2147483648\""},
      {{"nccl", "--msg-mb"}, "nccl: unknown option, or an option without its value: --msg-mb"},
      {{"nccl", "--msg-mb", "0"}, "nccl: --msg-mb must be a whole number from 1 to 2147483647, not \"0\""},
      {{"nccl", "--bogus"}, "nccl: unknown option, or an option without its value: --bogus"},
  };
  for (const auto& c : refused) {
    const Outcome o = dispatch(t, c.args);
    EXPECT_EQ(o.code, 3) << c.err;
    EXPECT_EQ(o.err, c.err + ". Nothing was run.\n");
  }
  EXPECT_EQ(calls, 6);
}

TEST(Dispatch, GuiDiagnosePdfRows) {
  CommandTable t;
  std::string profile, server;
  bool close = false, resolve = false, no_upload = false;
  t.set("gui", guiCommand([&](CliOptions&, const std::string& p, bool c) {
          profile = p;
          close = c;
          return 0;
        }));
  t.set("diagnose", diagnoseCommand([&](CliOptions o, bool r) {
          server = o.upload;
          resolve = r;
          return 0;
        }));
  t.set("pdf", pdfCommand([&](int, char**, bool n) {
          no_upload = n;
          return 0;
        }));

  dispatch(t, {"gui", "--autostart", "--autoclose"});
  EXPECT_EQ(profile, "diagnostic");
  EXPECT_TRUE(close);
  dispatch(t, {"gui", "--autostart", "stress"});
  EXPECT_EQ(profile, "stress");
  EXPECT_EQ(dispatch(t, {"gui", "--fullscreen"}).code, 3);

  CliOptions global;
  global.upload = "https://a.example";
  dispatch(t, {"diagnose"}, global);
  EXPECT_EQ(server, "https://a.example");
  dispatch(t, {"diagnose", "--server", "https://b.example", "--server", "http://127.0.0.1:8080"}, global);
  EXPECT_EQ(server, "http://127.0.0.1:8080");
  EXPECT_TRUE(resolve);
  EXPECT_EQ(dispatch(t, {"diagnose", "--server"}).code, 3);

  CliOptions local;
  local.no_upload = true;
  dispatch(t, {"pdf", "run.cbor"}, local);
  EXPECT_TRUE(no_upload);
}

TEST(Dispatch, AnalyzeCatAndPdfGuardUnreadableDocuments) {
  CommandTable t;
  std::string dir;
  t.set("analyze", analyzeCommand([&](const std::string& d) {
          dir = d;
          if (d == "bad") throw std::runtime_error("truncated CBOR");
          return 0;
        }));
  t.set("cat", ownArgumentsGuarded([](int, char**) -> int { throw std::runtime_error("not a run record"); }));
  t.set("pdf", pdfCommand([](int, char**, bool) -> int { throw std::runtime_error("type must be string"); }));

  Outcome missing = dispatch(t, {"analyze"});
  EXPECT_EQ(missing.code, 3);
  EXPECT_EQ(missing.err, "analyze needs a corpus directory: quenvale analyze <dir>\n");
  EXPECT_EQ(dispatch(t, {"analyze", "runs", "extra"}).code, 0);
  EXPECT_EQ(dir, "runs");
  Outcome bad = dispatch(t, {"analyze", "bad"});
  EXPECT_EQ(bad.code, 3);
  EXPECT_EQ(bad.err, "analyze: this document cannot be read: truncated CBOR\n");
  EXPECT_EQ(dispatch(t, {"cat", "x"}).err, "cat: this document cannot be read: not a run record\n");
  Outcome pdf = dispatch(t, {"pdf", "x"});
  EXPECT_EQ(pdf.code, 3);
  EXPECT_EQ(pdf.err, "pdf: this document cannot be read: type must be string\n");
}

TEST(Dispatch, BurninRefusesALoadListThatSwitchesNothingOn) {
  CommandTable t;
  int runs = 0;
  BurninOptions seen;
  t.set("burnin", burninCommand([&](CliOptions&, const BurninOptions& b) {
          ++runs;
          seen = b;
          return 0;
        }));
  Outcome none = dispatch(t, {"burnin", "--load", "gemmm,cmopute"});
  EXPECT_EQ(none.code, 3);
  EXPECT_EQ(none.err,
            "warning: unknown --load block 'gemmm' (compute|tensor|tensor_fp8|fp64|hbm|copy|rt|gfx|gemm|mma|mma_mem|"
            "auto|all)\n"
            "warning: unknown --load block 'cmopute' (compute|tensor|tensor_fp8|fp64|hbm|copy|rt|gfx|gemm|mma|"
            "mma_mem|auto|all)\n"
            "burnin: --load gemmm,cmopute switches on no load block. Nothing was run.\n");
  EXPECT_EQ(dispatch(t, {"burnin", "--load", ",,"}).code, 3);
  EXPECT_EQ(runs, 0);

  Outcome some = dispatch(t, {"burnin", "60", "--load", "gemm,bogus", "--occ", "0"});
  EXPECT_EQ(some.code, 0);
  EXPECT_EQ(some.err, "");  // the handler builds the configuration and warns then
  EXPECT_EQ(seen.soak_s, 60);
  EXPECT_EQ(seen.load, "gemm,bogus");
  EXPECT_EQ(runs, 1);
}

// A value the burnin options cannot take as written is one usage line naming it, before anything
// runs; the values they clamp still run.
TEST(Dispatch, BurninRefusesWhatItCannotTakeAsWritten) {
  CommandTable t;
  int runs = 0;
  BurninOptions seen;
  t.set("burnin", burninCommand([&](CliOptions&, const BurninOptions& b) {
          ++runs;
          seen = b;
          return 0;
        }));
  const std::string kSeconds = "burnin: the number of seconds must be a whole number from 1 to 2147483647, not ";
  const std::string kUnknown = "burnin: unknown option, or an option without its value: ";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"abc"}, kSeconds + "\"abc\""},
      {{"-5"}, kSeconds + "\"-5\""},
      {{"0"}, kSeconds + "\"0\""},
      {{"90s"}, kSeconds + "\"90s\""},
      {{"2147483648"}, kSeconds + "\"2147483648\""},
      {{"30", "whatever", "--occ"}, kSeconds + "\"whatever\""},
      {{"30", "45"}, "burnin: the number of seconds is given twice, \"30\" and \"45\""},
      {{"30", "--occ"}, kUnknown + "--occ"},
      {{"--bogus", "30"}, kUnknown + "--bogus"},
      {{"--occ", "x"}, "burnin: --occ must be a whole number from -2147483647 to 2147483647, not \"x\""},
      {{"--heat-iters", "2.5"}, "burnin: --heat-iters must be a whole number from -2147483647 to 2147483647, not \"2.5\""},
      {{"--probe", "shedd"}, "burnin: --probe must be one of gfx, shed, off, not \"shedd\""},
      {{"--mma", "yes"}, "burnin: --mma must be one of on, off, not \"yes\""},
      {{"--gemm-prec", "FP16"}, "burnin: --gemm-prec must be one of fp16, bf16, fp8, fp4, fp32, not \"FP16\""},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args = {"burnin"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = dispatch(t, args);
    EXPECT_EQ(o.code, 3) << c.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err + ". Nothing was run.\n");
  }
  EXPECT_EQ(runs, 0);

  EXPECT_EQ(dispatch(t, {"burnin", "2147483647"}).code, 0);
  EXPECT_EQ(seen.soak_s, 2147483647);
  EXPECT_EQ(dispatch(t, {"burnin", "1", "--heat-waves", "-3", "--occ", "0", "--probe", "shed", "--max-power"}).code,
            0);
  EXPECT_EQ(seen.soak_s, 1);
  EXPECT_EQ(seen.heat_waves, -3);  // the configuration clamps it
  EXPECT_EQ(seen.load_probe, 2);
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace xk::command_dispatch_test
