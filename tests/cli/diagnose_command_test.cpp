#include "cli/diagnose_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "core/texts.h"
#include "tests/support/http_test_server.h"
#include "tests/support/run_capture.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::diagnose_command_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The simulated NVIDIA card's identifiers (the first simulated card).
constexpr const char* kSimUuid = "GPU-5a000000-0000-0000-0000-000000000000";
constexpr const char* kSimSerial = "SIM0";

// The document as an independent CBOR reader decodes it, handed back as JSON.
json decodedByCbor2(const std::string& bytes) {
  test::TempDir dir;
  const std::string body = dir.write("body.cbor", bytes);
  const std::string script =
      dir.write("dump.py", "import cbor2, json, sys\nprint(json.dumps(cbor2.load(open(sys.argv[1], 'rb'))))\n");
  const test::Captured out = test::runCapture({XK_TEST_PYTHON, script, body});
  EXPECT_EQ(out.exit_code, 0);
  return json::parse(out.out, nullptr, false);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The diagnostic documents in a folder, by name.
std::vector<std::string> diagnosticsIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 10 && name.compare(name.size() - 10, 10, ".diag.cbor") == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A bench with a results server on loopback, a local store and a stand-in nvidia-smi first on PATH
// that logs its arguments and prints the card's identifiers whatever it is asked. The quick pass runs
// every step of the express profile. Its simulated NVIDIA card has one SM, so that the quick pass's
// per-SM checks take a moment, and no sparse tensor cores (compute capability 7.5), so that the sparse
// step, whose 300000 kernel iterations a simulated card would execute one by one on the host, ends at
// once as unsupported on that card. Its FP32 product kernel does not launch, so that the gemm step,
// whose n = 1024 products take a simulated card minutes of host work, ends at its first product.
// A pass that passes needs a card without that fault: those tests are slow. 128 MiB of its memory are
// free, at 0.05 GB/s in a machine whose clock runs 100 times as fast as the host's, so its two VRAM
// sweeps are short. The card holds its memory as pattern ranges, as the short form's cards do: the
// document and where it goes are these tests' subject, not the words the sweeps fill.
struct Bench {
  test::TempDir dir;
  std::string store = dir.path() + "/store";
  test::HttpTestServer server;
  std::string machine =
      dir.write("one-sm.json", R"({"clock_scale": 100, "cards": [{"vendor": "nvidia", "sm_count": 1, "memory": "ranges",
                                             "compute_capability": "7.5", "free_bytes": 134217728,
                                             "memory_gbps": 0.05, "host_gbps": 0.01,
                                             "faults": [{"kind": "refuse_launch", "kernel": "fmaGemmFp32"}]}]})");

  Bench() {
    server.setDefault({200, test::kAcceptedBody, {}});
    const std::string tool = dir.write("bin/nvidia-smi", "#!/bin/sh\necho \"$*\" >> " + dir.path() +
                                                             "/nvidia-smi.log\necho 'GPU UUID : " + kSimUuid +
                                                             "'\necho 'Serial Number : " + kSimSerial + "'\n");
    ::chmod(tool.c_str(), 0755);
    // The host's journal, as a stand-in journalctl prints it: one card fell off the bus once.
    dir.write("journal.txt", std::string(kJournalLine) + "\n2026-12-01T10:06:00+0000 host kernel: usb 1-1: reset\n");
    const std::string journal = dir.write("bin/journalctl", "#!/bin/sh\ntac " + dir.path() + "/journal.txt\n");
    ::chmod(journal.c_str(), 0755);
  }
  static constexpr const char* kJournalLine =
      "2026-12-01T10:05:00+0000 host kernel: NVRM: Xid (PCI:0000:01:00): 79, pid=0, GPU has fallen off the bus.";

  test::ProgramRun run(const std::vector<std::string>& args,
                       std::map<std::string, std::optional<std::string>> env = {}) {
    const char* path = std::getenv("PATH");
    std::map<std::string, std::optional<std::string>> all = {
        {"XK_SIM_GPUS", machine},
        {"XK_DATA_DIR", store},
        {"XK_SERVER_URL", server.url()},
        {"XK_VENDOR", std::nullopt},
        {"TMPDIR", dir.path()},
        {"PATH", dir.path() + "/bin:" + (path ? path : "/usr/bin:/bin")},
    };
    for (auto& [name, value] : env) all[name] = value;
    return test::runProgram(args, all, dir.path());
  }
};

TEST(SlowDiagnoseProgram, AQuickPassThatPassesIsSentAfterTheConsentText) {
  Bench b;
  // The express pass copies through two 512 MiB buffers: the default 1 GiB card cannot hold them
  // beside its reserve (the step ends Inconclusive, out of memory, as on a real 1 GiB card).
  const std::string machine = b.dir.write(
      "machine.json",
      R"({"cards": [{"vendor": "nvidia", "vram_bytes": 4294967296, "sm_count": 1, "compute_capability": "7.5"}]})");
  const test::ProgramRun r = b.run({"--yes", "diagnose"}, {{"XK_SIM_GPUS", machine}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\n=== quenvale diagnose -- collecting a diagnostic report ===\nHost: linux | "),
            std::string::npos);
  EXPECT_NE(r.out.find("Steps of the quick NVIDIA pass (a step that did not pass is marked):\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  bandwidth\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nLikely cause: ran-ok\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nThis will UPLOAD the diagnostic to " + b.server.url() +
                       "/v1/diag\nIt contains:\n  - OS + driver + GPU info and the test output\n  - on NVIDIA, the full "
                       "`nvidia-smi -q` report\n  - the GPU serial/uuid\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("[y/N]"), std::string::npos);
  EXPECT_NE(r.out.find("Uploaded -- thank you. This helps us fix quenvale on your hardware.\n"), std::string::npos);
  EXPECT_EQ(readFile(b.dir.path() + "/nvidia-smi.log"), "-q\n");

  const std::vector<test::HttpRequestSeen> seen = b.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/diag");
  const json doc = decodedByCbor2(seen[0].body);
  EXPECT_EQ(doc["kind"], "diagnostic");
  EXPECT_EQ(doc["error_class"], "ran-ok");
  EXPECT_EQ(doc["redacted"], false);
  EXPECT_EQ(doc["run"]["run"]["command"], "diagnose");
  // The kernel's log stands in for the event log: its driver lines are counted and sent.
  EXPECT_EQ(doc["host_health"],
            (json{{"source", "journal"}, {"host_driver_reset_count", 1}, {"host_gpu_driver_error_count", 1}}));
  EXPECT_EQ(doc["os_log"], std::string("--- journal (GPU driver lines) ---\n") + Bench::kJournalLine + "\n");
  EXPECT_NE(r.out.find("  - the GPU drivers' lines of this computer's kernel log (NVRM Xid lines, amdgpu resets and\n"
                       "    faults), the newest 30 of the whole journal\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Host health (kernel log, journal): 1 GPU driver reset(s), 1 GPU driver error line(s) over "
                       "the whole log\n"),
            std::string::npos)
      << r.out;
  int nvml = 0;
  for (const json& record : doc["gpus_probed"]) {
    if (record["source"] != "nvml") continue;
    ++nvml;
    EXPECT_EQ(record["uuid"], kSimUuid);
    EXPECT_EQ(record["serial"], kSimSerial);
  }
  EXPECT_EQ(nvml, 1);
  // What was sent is what stays in the store, under the time it was written.
  const std::vector<std::string> kept = diagnosticsIn(b.store);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(std::regex_match(kept[0], std::regex("diag-[0-9]{8}T[0-9]{6}Z\\.diag\\.cbor"))) << kept[0];
  EXPECT_EQ(readFile(b.store + "/" + kept[0]), seen[0].body);
}

TEST(DiagnoseProgram, RedactedDocumentsCarryNoCardIdentifier) {
  Bench b;
  const test::ProgramRun r = b.run({"--yes", "--redact", "diagnose"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(readFile(b.dir.path() + "/nvidia-smi.log"), "--query-gpu=name,driver_version,memory.total --format=csv\n");
  // This computer has no event log to read, its kernel's log stands in: the consent names what the
  // document holds.
  EXPECT_NE(r.out.find("It contains:\n  - OS + driver + GPU info and the test output\n  - on NVIDIA, the name, driver "
                       "and memory summary of `nvidia-smi`\n  - the GPU drivers' lines of this computer's kernel log "
                       "(NVRM Xid lines, amdgpu resets and\n    faults), the newest 30 of the whole journal\n  The GPU "
                       "serial/uuid, the computer name and user folder names are masked (--redact).\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("event log"), std::string::npos) << r.out;
  const std::vector<test::HttpRequestSeen> seen = b.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const std::string& bytes = seen[0].body;
  EXPECT_EQ(bytes.find("5a000000-0000-0000-0000-000000000000"), std::string::npos);
  EXPECT_EQ(bytes.find(kSimSerial), std::string::npos);
  const json doc = decodedByCbor2(bytes);
  EXPECT_EQ(doc["redacted"], true);
  EXPECT_NE(doc["drivers"]["nvidia_smi"].get<std::string>().find("GPU-REDACTED"), std::string::npos);
}

TEST(DiagnoseProgram, EndOfInputIsNoAndQueuedReportsAreNamed) {
  Bench b;
  fs::create_directories(b.store + "/outbox");
  std::ofstream(b.store + "/outbox/earlier.run.cbor") << "x";
  const test::ProgramRun r = b.run({"diagnose"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nThis will UPLOAD the diagnostic and 1 queued report(s) to " + b.server.url() +
                       "\nThe diagnostic contains:\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("The queued report(s) wait in " + b.store + "/outbox: reports not sent yet"), std::string::npos);
  const std::vector<std::string> kept = diagnosticsIn(b.store);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(r.out.find("Upload them? [y/N] Not uploaded. The report is kept at " + b.store + "/" + kept[0] +
                       " -- send it to us anytime.\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(b.server.requests().empty());
}

TEST(DiagnoseProgram, WithoutAStoreTheDocumentStaysHereAndIsPostedDirectly) {
  Bench b;
  const std::string blocker = b.dir.write("not-a-folder", "x");
  for (const char* name : {"xk-diagnostic.diag.cbor", "xk-diagnostic-2.diag.cbor"}) {
    const test::ProgramRun r = b.run({"--yes", "diagnose"}, {{"XK_DATA_DIR", blocker + "/store"}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(std::string("Diagnostic written: ") + name + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Uploaded -- thank you."), std::string::npos) << r.out;
  }
  // The second run never replaced the first one's document.
  EXPECT_EQ(diagnosticsIn(b.dir.path()), (std::vector<std::string>{"xk-diagnostic-2.diag.cbor", "xk-diagnostic.diag.cbor"}));
  const std::vector<test::HttpRequestSeen> seen = b.server.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const test::HttpRequestSeen& request : seen) {
    EXPECT_EQ(request.path, "/v1/diag");
    EXPECT_EQ(request.headers.count("authorization"), 0u);
    EXPECT_EQ(request.headers.count("x-xk-contributor") ? request.headers.at("x-xk-contributor") : "", "");
    EXPECT_EQ(decodedByCbor2(request.body)["kind"], "diagnostic");
  }
  EXPECT_EQ(seen[0].body, readFile(b.dir.path() + "/xk-diagnostic.diag.cbor"));
}

TEST(DiagnoseProgram, CollectWithoutAUsableCardRecordsWhyAndSendsNothing) {
  Bench b;
  const test::ProgramRun r = b.run({"--yes", "collect"}, {{"XK_SIM_GPUS", std::nullopt}});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("error: no supported accelerator found."), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Collecting a diagnostic report so the reason is on record -- nothing is sent.\n"),
            std::string::npos);
  EXPECT_NE(r.out.find(std::string(tr("cli.diag.not_asked")) + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[y/N]"), std::string::npos);
  EXPECT_EQ(r.out.find("This will UPLOAD"), std::string::npos);
  const std::vector<std::string> kept = diagnosticsIn(b.store);
  ASSERT_EQ(kept.size(), 1u);
  const json doc = decodedByCbor2(readFile(b.store + "/" + kept[0]));
  EXPECT_EQ(doc["error_class"], "no-gpu-present");
  EXPECT_EQ(doc["notes"].get<std::string>().rfind("no supported accelerator found.", 0), 0u);
  EXPECT_EQ(doc["failure_contexts"][0], doc["notes"]);
  EXPECT_TRUE(doc["run"].is_null());
  EXPECT_TRUE(b.server.requests().empty());
  EXPECT_TRUE(diagnosticsIn(b.store + "/outbox").empty());
}

TEST(DiagnoseProgram, ACardLostInItsQuickPassIsNotRanOk) {
  Bench b;
  const std::string machine = b.dir.write(
      "machine.json",
      R"({"cards": [{"vendor": "nvidia", "sm_count": 1, "faults": [{"kind": "device_lost", "after_calls": 0}]}]})");
  const test::ProgramRun r = b.run({"--no-upload", "diagnose"}, {{"XK_SIM_GPUS", machine}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nLikely cause: unknown\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Upload: off (--no-upload) -- the diagnostic stays on this machine.\n"), std::string::npos);
  const std::vector<std::string> kept = diagnosticsIn(b.store);
  ASSERT_EQ(kept.size(), 1u);
  const json doc = decodedByCbor2(readFile(b.store + "/" + kept[0]));
  EXPECT_EQ(doc["error_class"], "unknown");
  // Each step of the quick pass says why it could not measure the card.
  std::vector<std::string> steps;
  for (const json& context : doc["failure_contexts"]) {
    const std::string text = context.get<std::string>();
    steps.push_back(text.substr(0, text.find(": ")));
  }
  EXPECT_EQ(steps,
            (std::vector<std::string>{"bandwidth", "sm-check-cold", "silicon", "vram-cold", "perf", "burnin", "sm-check",
                                      "vram", "sparse", "gfx-verify", "raytrace", "gemm", "codec"}));
  EXPECT_EQ(doc["run"]["run"]["verdict"], "Inconclusive");
  EXPECT_TRUE(b.server.requests().empty());
}

TEST(SlowDiagnoseProgram, WithTwoVendorsTheDocumentShowsThePassThatDidNotPass) {
  Bench b;
  // The NVIDIA card holds the express copies and passes; the AMD card is too small and does not
  // (its gemm walk ends at its first product, which the card refuses to launch).
  const std::string machine = b.dir.write(
      "machine.json", R"({"cards": [{"vendor": "nvidia", "vram_bytes": 4294967296, "sm_count": 1, "compute_capability": "7.5"},
                                    {"vendor": "amd", "vram_bytes": 1073741824,
                                     "faults": [{"kind": "refuse_launch", "kernel": "simtFmaFloat"}]}]})");
  const test::ProgramRun r = b.run({"--no-upload", "diagnose"}, {{"XK_SIM_GPUS", machine}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const size_t nvidia = r.out.find("Steps of the quick NVIDIA pass");
  const size_t amd = r.out.find("Steps of the quick AMD pass");
  ASSERT_NE(nvidia, std::string::npos) << r.out;
  ASSERT_NE(amd, std::string::npos) << r.out;
  EXPECT_LT(nvidia, amd);
  const std::vector<std::string> kept = diagnosticsIn(b.store);
  ASSERT_EQ(kept.size(), 1u);
  const json doc = decodedByCbor2(readFile(b.store + "/" + kept[0]));
  EXPECT_EQ(doc["gpus_probed"][0]["source"], "nvml");
  EXPECT_EQ(doc["gpus_probed"][1]["source"], "amdsmi");
  ASSERT_EQ(doc["run"]["gpus"].size(), 1u);
  EXPECT_EQ(doc["run"]["gpus"][0]["vendor"], "AMD");
  EXPECT_EQ(doc["run"]["run"]["verdict"], "Inconclusive");
  EXPECT_NE(doc["error_class"], "ran-ok");
}

TEST(CollectDiagnostic, AnUnboundCardIsExplainedAndAFailedSendKeepsTheDocument) {
  test::TempDir dir;
  setenv("XK_DATA_DIR", (dir.path() + "/store").c_str(), 1);
  DiagFacts facts;
  facts.os = "linux";
  DisplayAdapter card;
  card.source = "pci-scan";
  card.vendor = "NVIDIA";
  card.pci = "10de:2684";
  card.binding_known = true;
  card.binding = DriverBinding::generic;
  card.bound_driver = "nouveau";
  card.generic_driver_desc = "Microsoft Basic Display Adapter";
  DisplayAdapter probed = card;
  probed.source = "nvml";
  probed.binding_known = false;
  facts.adapters = {probed, card};
  int posts = 0;
  HttpPoster busy = [&](const std::string&, const std::string&, const HttpHeaders&, const std::string&) {
    ++posts;
    return Result<HttpResponse>(HttpResponse{503, ""});
  };
  testing::internal::CaptureStdout();
  const int code = collectDiagnostic(facts, BuildInfo{}, "http://127.0.0.1:9", true, "", false, busy);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(posts, 1);
  EXPECT_NE(out.find("\nLikely cause: vendor-driver-not-bound\n"
                     "  NVIDIA 10de:2684 is bound to nouveau, not to the NVIDIA driver.\n"
                     "  The OS calls it \"Microsoft Basic Display Adapter\" -- that is the DRIVER's name, not the "
                     "card's.\n  Install the vendor driver"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Host health: NOT READ (unavailable) -- the OS's own failure log could not be read"),
            std::string::npos);
  const std::vector<std::string> kept = diagnosticsIn(dir.path() + "/store");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(out.find("The diagnostic is kept at " + dir.path() + "/store/" + kept[0] +
                     " and will retry automatically on the next run.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(diagnosticsIn(dir.path() + "/store/outbox").size(), 1u);  // queued for the next run
}

TEST(CollectDiagnostic, OnlyAnAnswerBeginningWithYSends) {
  struct Case {
    const char* answer;
    bool sent;
  } cases[] = {{"y\n", true}, {"Yes please\n", true}, {"n\n", false}, {"\n", false}, {" y\n", false}, {"", false}};
  for (const Case& c : cases) {
    test::TempDir dir;
    setenv("XK_DATA_DIR", (dir.path() + "/store").c_str(), 1);
    ASSERT_NE(std::freopen(dir.write("answer", c.answer).c_str(), "r", stdin), nullptr);
    int posts = 0;
    HttpPoster accept = [&](const std::string&, const std::string&, const HttpHeaders&, const std::string&) {
      ++posts;
      return Result<HttpResponse>(HttpResponse{200, test::kAcceptedBody});
    };
    DiagFacts facts;
    testing::internal::CaptureStdout();
    EXPECT_EQ(collectDiagnostic(facts, BuildInfo{}, "http://127.0.0.1:9", false, "", false, accept), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(posts, c.sent ? 1 : 0) << c.answer;
    EXPECT_NE(out.find("Upload it? [y/N] "), std::string::npos);
    EXPECT_EQ(out.find("Uploaded -- thank you.") != std::string::npos, c.sent) << out;
    EXPECT_EQ(out.find("Not uploaded. The report is kept at ") != std::string::npos, !c.sent) << out;
  }
}

// The consent lists what the document holds: a tool this computer lacks contributes no line.
TEST(ConsentText, NamesWhatWasCollectedAndNothingElse) {
  const struct {
    bool redact;
    const char* nvidia_smi;
    const char* os_log;
    const char* contents;
  } cases[] = {
      {false, "", "", "  - OS + driver + GPU info and the test output\n  - the GPU serial/uuid\n"},
      {false, "GPU 0...", "",
       "  - OS + driver + GPU info and the test output\n  - on NVIDIA, the full `nvidia-smi -q` report\n  - the GPU "
       "serial/uuid\n"},
      {true, "", "", "  - OS + driver + GPU info and the test output\n  The GPU serial/uuid, the computer name and user "
                     "folder names are masked (--redact).\n"},
      {false, "", "Event[0]...",
       "  - OS + driver + GPU info and the test output\n  - the GPU serial/uuid\n  - recent event log entries about "
       "crashes and the graphics driver;\n    they name this computer and can show the paths of user folders\n"},
  };
  for (const auto& c : cases) {
    DiagFacts facts;
    facts.redact = c.redact;
    facts.nvidia_smi = c.nvidia_smi;
    facts.os_log = c.os_log;
    EXPECT_EQ(consentText("https://x", facts, 0, ""), std::string("\nThis will UPLOAD the diagnostic to https://x/v1/diag\n"
                                                                  "It contains:\n") + c.contents);
  }
}

}  // namespace
}  // namespace xk::diagnose_command_test
