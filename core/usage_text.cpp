/*
 * Prints two texts to standard output: the command-line help, held as one constant, and a short
 * block that describes the build. The help is fixed when the program is compiled and goes out as
 * raw bytes. The version block is put together at each call from values that core/build_facts.h
 * supplies, with a sentence in place of an architecture list that is empty. Both printers take no
 * arguments, return nothing and flush before they return. They share no state, so they can be
 * called in either order.
 */
#include "core/usage_text.h"

#include <cstdio>

#include "core/build_facts.h"

namespace xk {

namespace {

// A raw string literal: quotes, backslashes, line breaks and leading spaces are printed exactly as
// typed, so reindenting this block changes the output. It ends at the first closing parenthesis
// that is followed by USAGE and a double quote. Plain parentheses are therefore fine inside, but
// that sequence must not occur in the text. The text starts right after the opening parenthesis,
// so no blank line precedes the program name, and the line break before the closing delimiter ends
// the last line of output.
const char kUsage[] = R"USAGE(quenvale
usage:
  quenvale discover [--mock|--mock-amd]        enumerate accelerators (BOTH vendors) + capability matrix
  quenvale bandwidth                measure H2D / D2H / D2D copy bandwidth (needs a GPU)
  quenvale gemm                     dense GEMM correctness vs FP64 reference (needs a GPU)
  quenvale sm-check                 bit-exact INT/FP arithmetic check (NVIDIA: per SM + SFU) (needs a GPU)
  quenvale vram [--retention N] [--vram-soak N] [--vram-static N] [--mclk-sweep]
                                    bit-exact pattern sweep of free VRAM (needs a GPU);
                                    --retention N adds a bit-fade soak (hold a pattern N s, then
                                    re-verify); --vram-soak N repeats the sweep for N s (error-rate-
                                    over-time); --vram-static N fills ONCE then re-reads for N s
                                    without ever rewriting -- how a framebuffer is actually used;
                                    --mclk-sweep re-tests at each memory clock (needs root)
                                    --thermal-locate gently hammers the FAULTY cells so an IR camera/probe
                                    shows the bad GDDR chip (heatsink off); --thermal-level 1..5 (soft default),
                                    --thermal-max-c C, --thermal-secs N (safety caps)
  quenvale burnin [seconds]         sustained correctness while hot: drive a capability-aware MAX-STRESS
                                    load (auto-tuned to the detected hardware -- near the board TDP cap)
                                    and verify the GPU keeps computing correctly under it. [seconds] sets
                                    the soak duration: on a real card the hot gates open only after 300 s
                                    of heat, so a shorter soak is a cold check (its result says so); pair
                                    with --telemetry to capture the power curve
  quenvale consistency              cross-GPU bandwidth-outlier scan (needs a GPU)
  quenvale interconnect [--buffer-mb N]        GPU-to-GPU P2P reachability + bandwidth matrix (>= 2 GPUs)
  quenvale nccl [seconds] [--msg-mb N]         NCCL all-reduce: collective correctness + bus bandwidth +
                                    NVLink errors (>= 2 GPUs + libnccl). [seconds] = SUSTAINED fabric
                                    burn-in (busbw drift + NVLink-error delta over time); --msg-mb sets
                                    the all-reduce size (default 64) for a curve vs nccl-tests
  quenvale raytrace                 RT-core ray/triangle correctness (Vulkan ray-query)
  quenvale codec                    GPU JPEG encode/decode round-trip correctness (needs a GPU)
  quenvale sparse                   2:4 sparse-tensor-core INT8 correctness (Ampere+; needs a GPU)
  quenvale gfx [seconds] [--window] [--gfx-scene <name>] [--gfx-venc] ...
                                    Vulkan graphics power burn for the seconds given (default 20;
                                    needs a GPU)
  quenvale didt [--didt-load KIND] [--didt-gpu N] ... [--help]
                                    di/dt power-step sweep on one NVIDIA card (needs a GPU); its
                                    --help lists the options
  quenvale gui                      interactive desktop UI: a live chip diagram lighting up the blocks
                                    under test from real evidence (needs a desktop session; DC/automation
                                    stay on the CLI). A GUI build with no command opens this by default;
                                    `quenvale --no-gui` forces the headless collector instead
  quenvale collect [--profile stress|diagnostic|endurance|custom] [--out-dir <dir>]
                   [--run-label <slug>] [--soak <s>] [--isolate] [--watchdog-ms <n>]
                   [--specimen-id <tag>] [--fault-label <class>]... [--note <text>]
                                    run a module suite, drop one run.json into a dir (field collector;
                                    --isolate runs each GPU in its own process to survive faulty-card
                                    crashes; --fault-label records a QA card's known fault as ground truth).
                                    stress      load from the start, stop any time, no cold pass: is
                                                the card alive and correct under heat
                                    diagnostic  the default -- every stage, the full report
                                    endurance   the same picture with the load held longer
                                    custom      replays the saved Custom recipe
  quenvale analyze <dir>            cross-fleet outlier scan over a directory of collected run.json (no GPU)
  quenvale upload [files...] [--server <url>]
                                    queue run.json files (optional) and flush the local outbox to
                                    xk-server (URL also via --upload or XK_SERVER_URL; no GPU). Under
                                    --no-upload it sends no report and exits 3
  quenvale settings [no-upload on|off]
                                    this user account's settings. no-upload on: every command behaves
                                    as under --no-upload; off, the default, sends again
  quenvale diagnose [--server <url>] [--yes] [--redact]
                                    when quenvale couldn't run on your GPU: collect host + driver + GPU +
                                    failure evidence and (with consent) send it to xk-server /v1/diag
  quenvale recover [--dir <out>] [--server <url>]
                                    report labeled runs whose card rebooted the host before run.json
                                    existed (vram and burnin sweep these before their step; collect
                                    does not); no GPU
  quenvale monitor [--interval S] [--prometheus <file>] [--samples N] [--nvml-only]
                                    persistent telemetry exporter (read-only): Prometheus exposition
                                    to stdout or atomically to <file> (node_exporter textfile collector)
                                    --nvml-only exports ONLY the axes a second reader may safely touch
                                    while a load is running, so the exporter can sit beside one instead
                                    of taking the display driver down. WHICH axes those are is the
                                    driver path's property, not a fixed list: where every axis of a GPU
                                    has a single owner the exporter withholds that GPU, and if that
                                    leaves nothing at all it REFUSES (exit 3) rather than publish an
                                    empty scrape that reads as a healthy silent machine. The default
                                    exports everything and is right for watching an idle machine
  quenvale verify <path> [--strict]
                                    offline tamper-check of a run.json: recompute the canonical hash and
                                    compare it to the embedded integrity block, and verify the signature
                                    when the report carries one (exit 0 authentic / 2 edited or the
                                    signature does not verify / 3 unverifiable). --strict additionally
                                    requires that a signature be present
  quenvale pdf <path> [-o report.pdf] [--server <url>]
                                    render a saved run as the offline customer-facing health report: the
                                    verdict, the repair disposition, every test with its duration, and the
                                    link to the full online report (none under --no-upload). No network,
                                    no GPU
  quenvale history <specimen_id> [--json]
                                    per-specimen repair timeline (verdict + disposition + repair-verified);
                                    `collect` records a run carrying a specimen tag into it; no GPU
  quenvale cat <run.json>           print a saved run record as JSON; no GPU
  quenvale score <run.json> [more.json ...]
                                    burn-in report card of saved runs; no GPU
  quenvale qr <run.json> [--ascii] [--fb]
                                    the run's submission code as a QR code for a phone; no GPU
  quenvale --version                print version + git commit + build date + run.json schema

  --json <path>               also write the run as canonical run.json (burnin, discover and the
                                    single-module commands; `collect` names its own run in --out-dir and
                                    refuses it; `history --json` is its own boolean and takes no path)
  --upload <url>              send this run to a specific server (overrides XK_SERVER_URL and the
                                    URL built into this client). Results are sent by DEFAULT; sending is
                                    best-effort and failures stay queued in the outbox
  --no-upload                 keep every run local and send no results; to keep it
                                    on for every command: quenvale settings no-upload on
  --telemetry <path>          burnin: stream per-sample telemetry as a CBOR record sequence
  --redact                    replace per-GPU uuid/serial in run.json with the card's key at the
                                    source, before it is written or sent: the card's runs still join.
                                    Raw ids are the DEFAULT for everyone -- per-unit history is the point --
                                    and public pages never display them; only your own org's dashboard does
  --production                customer/pilot run: implies --redact, coarsens the host driver, OS
                                    build, kernel and library versions to major.minor, marks run.production
                                    (server hides identity on the public site)
  --yes                       skip the interactive confirmation before heavy GPU load
  --amd / --nvidia            on a MIXED NVIDIA+AMD box, run/qualify the chosen vendor's card (also
                                    --vendor <v>, or XK_VENDOR). discover/diagnose show BOTH vendors by
                                    default and narrow to this one; collect/burnin/gui pick this card
  --lang <code>               UI language for console + GUI (en|ru|zh|pt|es|hy|vi|ar; also XK_LANG);
                                    default = OS locale, English fallback
)USAGE";

}  // namespace

// Leaves the exit code to the caller, since it returns nothing. The numbers in the help, such as
// the 300 s of heat for burnin, the default of 20 s for gfx, the default size of 64 for nccl and
// the exit codes 0, 2 and 3 of verify, are plain text that nothing here derives from the commands.
// A change to one of those behaviours has to be repeated in the text by hand.
void printUsage() {
  // sizeof counts the whole array with its terminating NUL, and the - 1 keeps that byte out of the
  // output. This depends on kUsage being an array: as a const char pointer it would have size 8 on
  // a 64-bit system, and just the 7 bytes "quenval" would be printed. fwrite does not read its
  // data as a format, so a percent sign added to the help prints as itself.
  std::fwrite(kUsage, 1, sizeof kUsage - 1, stdout);
  // Standard output is usually fully buffered when it goes to a pipe or a file. Flushing hands the
  // text on before the caller continues, so it stays ahead of later output on standard error or
  // from a child process, and it is not lost if the process ends without the normal stdio cleanup.
  std::fflush(stdout);
}

// Prints the program name and version first, then one labelled line per fact. Each label is padded
// so that its value starts after 11 characters: "  commit" takes 8 and gets 3 spaces, "  amd"
// takes 5 and gets 6. A new line needs the same width to stay in the column.
void printVersion() {
  std::printf("quenvale %s\n", buildVersion());
  // The suffix follows the commit with no space between them, so any separator has to be part of
  // the suffix itself. An empty suffix leaves the bare commit.
  std::printf("  commit   %s%s\n", buildCommit(), buildCommitSuffix());
  std::printf("  built    %s\n", buildTime());
  // This is the version of the run.json format, separate from the program version on the first
  // line.
  std::printf("  schema   run.json %s\n", kRunSchemaVersion);
  // Kept in a variable because the pointer is used twice below, once to look at its first
  // character and once to print. It must not be null: the test reads through it, so an empty list
  // has to arrive as an empty string.
  const char* archs = cudaArchitectures();
  // A first character of NUL means the list is empty, and the sentence in parentheses is printed
  // instead, so the reader sees a reason and not a blank value. Otherwise the list is printed just
  // as it was supplied.
  std::printf("  archs    %s\n", *archs ? archs : "none (built without a CUDA compiler: no NVIDIA device code)");
  const char* amd = hipArchitectures();
  // Follows the same rule as the CUDA line and is decided separately, so a build can show a list
  // on one line and "none" on the other.
  std::printf("  amd      %s\n", *amd ? amd : "none (built without a HIP compiler: no AMD device code)");
  std::fflush(stdout);
}

}  // namespace xk
