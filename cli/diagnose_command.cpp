/*
 * Gathers facts about the host, its graphics cards and a short test run, names a likely cause,
 * writes a diagnostic document and, with consent, uploads it. runDiagnose fills a DiagFacts step
 * by step, with quickTestPass adding each vendor's results through a DiagnoseContext of references
 * to the caller's variables. collectDiagnostic then masks, classifies, prints, saves and sends.
 * The order matters: masking comes before the facts are printed or stored, classification before
 * the lines that depend on it, and the local file before any upload. A failed or declined upload
 * still ends with exit code 0, because the report has been kept; failing to write it gives 3.
 */
#include "cli/diagnose_command.h"

#include <cstdio>
#include <ctime>
#include <optional>

#include "cli/accelerator_discovery.h"
#include "cli/cli_suite_callbacks.h"
#include "cli/phase_lines.h"
#include "cli/recover_command.h"
#include "core/child_process.h"
#include "core/local_store.h"
#include "core/platform.h"
#include "core/stop_handler.h"
#include "core/texts.h"
#include "hal/inventory/accel_discovery.h"
#include "hal/inventory/os_info.h"
#include "hal/runtime/gpu_runtime.h"
#include "judge/card/ras_findings.h"
#include "modules/module_queries.h"
#include "modules/module_registry.h"
#include "modules/plan_work_scale.h"
#include "modules/suite_plan.h"
#include "net/crash_recovery.h"
#include "net/event_log.h"
#include "net/kernel_log_health.h"
#include "net/host_evidence.h"
#include "net/likely_cause.h"
#include "net/outbox.h"
#include "net/upload_server.h"
#include "records/run_document.h"
#include "records/run_recorder.h"
#include "report/run_output.h"
#include "report/run_screens.h"
#include "runner/suite_runner.h"

namespace xk {

namespace {

constexpr const char* kUploadedText = "Uploaded -- thank you. This helps us fix quenvale on your hardware.\n";

const char* probedSource(Vendor vendor) {
  switch (vendor) {
    case Vendor::NVIDIA: return "nvml";
    case Vendor::AMD: return "amdsmi";
    case Vendor::APPLE: return "metal";
  }
  // Reached for a value outside the enumerators handled above, since the switch has no default.
  return "nvml";
}

const char* vendorWord(Vendor vendor) {
  switch (vendor) {
    case Vendor::NVIDIA: return "NVIDIA";
    case Vendor::AMD: return "AMD";
    case Vendor::APPLE: return "Apple";
  }
  return "GPU";
}

// The leading integer of text from position at; 0 when there is none.
int32_t leadingInt(const std::string& text, size_t at) {
  int32_t value = 0;
  // The bound on value keeps a long run of digits from overflowing: a further digit is taken only
  // while the value is below 100000, so the result can't exceed 999999. For "12.4", position 0
  // gives 12 and position 3 gives 4.
  for (size_t i = at; i < text.size() && text[i] >= '0' && text[i] <= '9' && value < 100000; ++i) {
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Turns a card found through the vendor's runtime into the same record type that the operating
// system's adapter list uses, so that both can stand in facts.adapters.
DisplayAdapter probedRecord(const GpuInfo& card, Vendor vendor, bool redact) {
  const DeviceProps& p = card.ctx.props;
  DisplayAdapter a;
  a.source = probedSource(vendor);
  a.vendor = vendorName(p.vendor);
  a.model = p.model;
  a.arch = p.arch;
  const std::string& cc = p.compute_capability;
  a.cc_major = leadingInt(cc, 0);
  // A compute capability without a dot gives minor 0. "8.9" gives major 8 and minor 9.
  const size_t dot = cc.find('.');
  a.cc_minor = dot == std::string::npos ? 0 : leadingInt(cc, dot + 1);
  if (p.pci_device_id != 0) {
    char pci[16];
    // The low 16 bits are printed first and the high 16 bits second, so 0x268410DE becomes
    // "10de:2684". An id of zero leaves the field empty.
    std::snprintf(pci, sizeof pci, "%04x:%04x", p.pci_device_id & 0xFFFFu, p.pci_device_id >> 16);
    a.pci = pci;
  }
  // With redaction these two never enter the record, so nothing has to be masked here later.
  if (!redact) {
    a.uuid = p.uuid;
    a.serial = p.serial;
  }
  a.enumerated = true;
  return a;
}

std::string utcStamp() {
  const time_t now = std::time(nullptr);
  std::tm tm{};
  char text[32] = "";
  // gmtime_r fills a caller-owned tm instead of shared static storage. If the conversion fails,
  // the stamp stays empty.
  if (::gmtime_r(&now, &tm) != nullptr) std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// Strips the trailing slashes so that appending "/v1/diag" doesn't give a double slash.
std::string trimmedServer(std::string server) {
  while (!server.empty() && server.back() == '/') server.pop_back();
  return server;
}

void printUnboundAdapters(const DiagFacts& facts) {
  for (const DisplayAdapter& a : facts.adapters) {
    const Vendor v = parseVendor(a.vendor);
    // Skips adapters of other vendors and those whose binding couldn't be determined: an unknown
    // binding must not be reported as a wrong one.
    if ((v != Vendor::NVIDIA && v != Vendor::AMD) || !a.binding_known) continue;
    if (a.binding != DriverBinding::generic && a.binding != DriverBinding::foreign && a.binding != DriverBinding::none)
      continue;
    std::printf("  %s %s is bound to %s, not to the %s driver.\n", a.vendor.c_str(), a.pci.c_str(),
                a.bound_driver.empty() ? "nothing" : a.bound_driver.c_str(), a.vendor.c_str());
    if (!a.generic_driver_desc.empty())
      std::printf("  The OS calls it \"%s\" -- that is the DRIVER's name, not the card's.\n",
                  a.generic_driver_desc.c_str());
  }
  // Printed once after the list, since the advice is the same for each adapter.
  std::printf(
      "  Install the vendor driver (or release the card from whatever holds it), then\n  re-run. NOTHING can be "
      "measured through it as it stands, so this is not a\n  verdict on the card -- neither pass nor fail.\n");
}

void printStoppedAdapters(const DiagFacts& facts) {
  for (const DisplayAdapter& a : facts.adapters) {
    // An unread status is treated like no problem, because a code of zero would then mean nothing.
    if (!a.status_read || a.problem_code == 0) continue;
    const std::string name = a.model.empty() ? a.pci : a.model;
    // rfind with position 0 is a prefix test. It keeps the vendor from being printed twice: vendor
    // "AMD" with model "AMD Radeon" prints as it is, while a bare model name or PCI id gets the
    // vendor in front. An empty vendor adds nothing.
    const bool named = a.vendor.empty() || name.rfind(a.vendor, 0) == 0;
    std::printf("  %s%s is STOPPED by the operating system: problem code %u%s\n",
                named ? "" : (a.vendor + " ").c_str(), name.c_str(), a.problem_code,
                a.problem_code == 43 ? " (CM_PROB_FAILED_POST_START)" : "");
  }
  std::printf(
      "  Reboot, then re-run. While the device is stopped NOTHING can be measured on it, so\n  this is not a verdict "
      "on the card -- neither pass nor fail.\n");
}

void printHostHealth(const DiagFacts& facts) {
  // A non-empty health_source marks a reading taken from the kernel log, which is summed up by
  // driver resets and driver errors. The reset, stop and bus error counts below belong to the
  // other source, hence the return.
  if (facts.health_read == ReadingState::collected && !facts.health_source.empty()) {
    const HostEventCounts& total = facts.counts_total;
    if (total.host_driver_reset_count == 0 && total.host_gpu_driver_error_count == 0) {
      std::printf("Host health (kernel log, %s): no GPU driver reset or error logged.\n", facts.health_source.c_str());
    } else {
      std::printf(
          "Host health (kernel log, %s): %d GPU driver reset(s), %d GPU driver error line(s) over the whole log\n"
          "  (context -- not the cause diagnosed above).\n",
          facts.health_source.c_str(), total.host_driver_reset_count, total.host_gpu_driver_error_count);
    }
    return;
  }
  if (facts.health_read != ReadingState::collected) {
    std::printf(
        "Host health: NOT READ (%s) -- the OS's own failure log could not be read, so\n  nothing here says whether "
        "this bench has been crashing. That is an\n  absence of evidence, not evidence of a healthy host.\n",
        readingStateName(facts.health_read));
  }
  const HostEventCounts& total = facts.counts_total;
  // The counts from before the present card are the total minus those since it was installed: 5
  // dirty reboots in all and 2 since then leave 3 that happened with other hardware.
  if (facts.since_card) {
    const HostEventCounts& since = facts.counts_since_card;
    const int resets = total.host_dirty_reboot_count - since.host_dirty_reboot_count;
    const int stops = total.host_stop_error_count - since.host_stop_error_count;
    const int machine = total.host_machine_check_uncorrectable_count - since.host_machine_check_uncorrectable_count;
    if (resets > 0 || stops > 0 || machine > 0) {
      std::printf(
          "Earlier host events (%d reset(s), %d BSOD(s), %d bus error(s)) predate the card\n  now installed, so they "
          "happened with OTHER hardware in this machine and say\n  nothing about it -- on a repair bench that is the "
          "normal state of the log.\n",
          resets, stops, machine);
    }
  }
  // An unread log has zero counts that mean nothing, so the totals are shown just for a reading
  // that was collected and has at least one event.
  if (facts.health_read == ReadingState::collected &&
      (total.host_dirty_reboot_count > 0 || total.host_stop_error_count > 0 ||
       total.host_machine_check_uncorrectable_count > 0)) {
    // The ending depends on error_class, so collectDiagnostic must classify before it calls this
    // function.
    std::printf("Host health: %d hard reset(s), %d BSOD(s), %d uncorrectable bus error(s)%s\n",
                total.host_dirty_reboot_count, total.host_stop_error_count,
                total.host_machine_check_uncorrectable_count,
                facts.error_class == ErrorClass::host_unstable
                    ? " -- the BENCH looks unstable; fix the host before trusting any verdict on the card."
                    : " over the whole log (context -- not the cause diagnosed above).");
  }
}

// y or Y first on a line of standard input; anything else, an empty line and end of input are no.
bool userAgrees(int32_t queued) {
  std::printf(queued > 0 ? "Upload them? [y/N] " : "Upload it? [y/N] ");
  // The prompt has no newline, so it is flushed by hand to be visible before the read blocks.
  std::fflush(stdout);
  char line[16];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return false;
  return line[0] == 'y' || line[0] == 'Y';
}

// The silent sweep of interrupted earlier runs: what it finds is queued, nothing is sent or shown.
void sweepCrashOrphans(bool no_upload) {
  // Without a data directory the contributor id stays as programBuildInfo gave it, and the sweep
  // still runs.
  const Result<std::string> store = dataDir();
  BuildInfo build = programBuildInfo();
  if (store) build.contributor_id = contributorId(*store);
  recoverStandardLocations(
      [&](const std::string& folder, const std::string&) { return recoverOrphans(folder, "", build, "", no_upload); },
      "", "");
}

}  // namespace

void quickTestPass(DiagnoseContext& context, const Inventory& inventory, Vendor vendor) {
  // The records are added before any early return, so the diagnostic lists the cards even when no
  // step can run on them.
  for (const GpuInfo& card : inventory.gpus) {
    context.facts.adapters.push_back(probedRecord(card, vendor, context.options.redact));
  }
  std::vector<GpuContext> cards;
  for (const GpuInfo& card : inventory.gpus) cards.push_back(card.ctx);
  if (cards.empty()) return;

  const char* word = vendorWord(vendor);
  // Equal sizes mean that the vendor supports none of the registered steps, so a pass would have
  // nothing to run.
  if (unsupportedSteps(vendor).size() == registeredSteps().size()) {
    std::printf("No quick %s test pass: no step of this build runs on these cards.\n", word);
    return;
  }
  std::printf("Running a quick %s test pass to capture the failure...\n", word);
  RunProfilePlan plan = profilePlan("express", 0);
  // The work scale is applied before makeTestConfig reads the plan, so that the configuration and
  // the suite modules both follow the scaled plan. An empty line means there is nothing to tell
  // the user.
  const std::string scaled = workScaleLine(applyWorkScale(plan, gpuRuntime(vendor).workScale()));
  if (!scaled.empty()) std::printf("%s\n", scaled.c_str());
  TestConfig config = makeTestConfig(plan);
  installStopHandler(true);
  config.should_stop = stopRequested;
  hookConsolePhases(config);
  config.device_probe = deviceProbeFor(vendor, gpuRuntime(vendor));
  // The vendor is captured by value, and each step name is looked up for that vendor alone.
  StepModuleFactory factory = [vendor](const std::string& step) { return lookupModule(step, vendor); };
  RunInfo header;
  header.command = "diagnose";
  header.profile = "express";
  stampToolVersion(header);
  std::vector<ModuleResult> results =
      runSuite(suiteModulesFor(plan), factory, config, cards, inventory, cliSuiteHooks(config), "", "", header);
  // Returning here keeps passes and all_results in step: neither gets an entry for a pass without
  // results.
  if (results.empty()) return;

  std::printf("\nSteps of the quick %s pass (a step that did not pass is marked):\n", word);
  std::printf("%s", formatModuleStatusRows(results).c_str());
  for (const ModuleResult& m : results) {
    for (const GpuModuleResult& g : m.per_gpu) {
      // The step's name is put in front, since the contexts of all the steps and vendors end up in
      // one flat list.
      if (g.failure && !g.failure->context.empty()) context.facts.failure_contexts.push_back(m.module + ": " + g.failure->context);
    }
  }
  // The copy has to come before the move on the next line, which leaves results empty.
  context.all_results.insert(context.all_results.end(), results.begin(), results.end());
  // The pass stores a pointer to the inventory and not a copy, so the caller must keep the
  // inventory alive and in place for as long as it uses passes.
  context.passes.push_back(GpuPassResults{&inventory, std::move(results)});
}

// The flag asked tells whether an upload may be offered. Without it the report is still collected
// and written, but the server passed on is empty.
int runDiagnose(const CliOptions& options, bool asked) {
  DiagFacts facts;
  const OsInfo os = readOsInfo();
  facts.os = os.os;
  facts.os_version = os.version;
  facts.cpu = os.cpu_name;
  facts.ram_gb = os.ram_gb;
  facts.arch = os.cpu_arch;
  facts.redact = options.redact;
  std::printf("\n=== quenvale diagnose -- collecting a diagnostic report ===\n");
  std::printf("Host: %s | %s | %s | %d GB RAM\n", facts.os.c_str(), facts.os_version.c_str(), facts.cpu.c_str(),
              facts.ram_gb);

  std::vector<GpuPassResults> passes;
  std::vector<ModuleResult> all_results;
  DiagnoseContext context{options, facts, passes, all_results};
  const VendorFilter filter = vendorFilterFromEnv();
  // The discoveries hold the vendor sessions the passes run through; they live to the end.
  std::optional<NvidiaDiscovery> nvidia;
  std::optional<AmdDiscovery> amd;
  bool nvidia_started = false;
  bool amd_started = false;
  if (filter.nvidia) {
    Result<NvidiaDiscovery> found = enumerateCuda(attachRasFindings);
    // A discovery that failed or found no cards is dropped here, so nvidia has a value just when
    // there are cards. The started flag says that cards were enumerated, not that a step ran on
    // them.
    if (found && !found->inventory.gpus.empty()) {
      // Moved into the outer variable before the pass runs, because the pass keeps a pointer to
      // this inventory that is read again when the run document is built.
      nvidia = std::move(found.value());
      facts.nvidia_driver = nvidia->inventory.host.driver_version;
      nvidia_started = true;
      quickTestPass(context, nvidia->inventory, Vendor::NVIDIA);
    }
  }
  if (filter.amd) {
    std::string hip_note, smi_failure;
    amd = enumerateHip(&hip_note, &smi_failure, false, attachRasFindings);
    if (amd) {
      facts.amd_driver = amd->inventory.host.driver_version;
      // Unlike the NVIDIA case, an AMD discovery is kept even without cards, and its driver
      // version is recorded. The flag therefore has to look at the list itself.
      amd_started = !amd->inventory.gpus.empty();
      quickTestPass(context, amd->inventory, Vendor::AMD);
    }
  }

  // Each pass adds to both lists together, so non-empty results guarantee that passes.front()
  // exists.
  if (!all_results.empty()) {
    facts.quick_pass_ran = true;
    facts.quick_pass_worst = worstModuleStatus(all_results);
    // The diagnostic carries one run document, so with two vendors the first pass that isn't a
    // Pass is chosen, and the first pass of all when none stands out. With NVIDIA at Pass and AMD
    // at Fail, the AMD run is shown.
    const GpuPassResults* shown = &passes.front();
    for (const GpuPassResults& pass : passes) {
      if (worstModuleStatus(pass.results) != Status::Pass) {
        shown = &pass;
        break;
      }
    }
    RunInfo info;
    info.command = "diagnose";
    info.verdict = worstModuleStatus(shown->results);
    stampToolVersion(info);
    info.generated_at_unix_ms = nowUnixMs();
    info.redacted = options.redact;
    info.production = options.production;
    // Health is refreshed on a copy, which leaves the inventory held by the discovery as the pass
    // saw it.
    Inventory copy = *shown->inventory;
    refreshHealth(copy);
    facts.run_json = buildRunDocument(info, copy, shown->results);
  }
  if (!nvidia_started && !amd_started) {
    // With no card from either vendor, the general discovery is asked for the reason. Its error,
    // or a fixed text when it succeeds, is stored both as the error text and as a failure context.
    Result<AcceleratorDiscovery> discovery = discoverAccelerators(false);
    facts.error_text = discovery ? std::string("no GPU enumerated") : discovery.error().context;
    facts.failure_contexts.push_back(facts.error_text);
  }

  for (DisplayAdapter& a : listDisplayAdapters()) {
    const Vendor v = parseVendor(a.vendor);
    // These are the adapters the operating system reports, added after the probed records. The
    // mark says whether the vendor's runtime came up; for AMD a discovery without cards is enough.
    a.enumerated = v == Vendor::NVIDIA ? nvidia_started : v == Vendor::AMD ? amd.has_value() : false;
    facts.adapters.push_back(std::move(a));
  }
  // The redacted form queries three named fields and so never asks for serials or UUIDs. The other
  // form takes the tool's full report.
  facts.nvidia_smi =
      options.redact
          ? runCaptured({"nvidia-smi", "--query-gpu=name,driver_version,memory.total", "--format=csv"})
          : runCaptured({"nvidia-smi", "-q"});
  // Runs after the adapter list is complete, because it is given those adapters.
  facts.os_log = collectHostHealth(facts, facts.adapters);
  // Where no event log answers (every Linux host), the kernel's log stands in for it.
  if (facts.health_read != ReadingState::collected) facts.os_log = collectKernelLogHealth(facts, readHostKernelLog());
  if (const std::string warning = hostWarning(); !warning.empty()) facts.failure_contexts.push_back(warning);

  const BuildInfo build = programBuildInfo();
  const std::string server = asked ? uploadServerUrl(options) : std::string();
  // Has to come before collectDiagnostic, which counts the outbox: reports queued by this sweep
  // are then part of the number the user is asked to agree to.
  sweepCrashOrphans(options.no_upload);
  // True when a server is configured but this call wasn't meant to ask, which lets the closing
  // message say so instead of claiming that no server is set.
  const bool would_send = !asked && !uploadServerUrl(options).empty();
  const std::string no_upload_source = options.no_upload ? noUploadSource(options) : std::string();
  return collectDiagnostic(facts, build, server, options.yes, no_upload_source, would_send);
}

int collectDiagnostic(DiagFacts& facts, BuildInfo build, const std::string& server, bool assume_yes,
                      const std::string& no_upload_source, bool would_send, const HttpPoster& poster) {
  // Masking happens in place and first, so the classification, the console lines, the saved file
  // and the upload all work from the same masked texts.
  if (facts.redact) {
    facts.nvidia_smi = redactIds(facts.nvidia_smi);
    facts.os_log = redactIds(facts.os_log);
    facts.run_json = redactJsonIds(facts.run_json);
    facts.error_text = redactIds(facts.error_text);
    for (std::string& context : facts.failure_contexts) context = redactIds(context);
  }
  facts.error_class = classifyLikelyCause(facts);
  std::printf("\nLikely cause: %s\n", errorClassName(facts.error_class));
  if (facts.error_class == ErrorClass::vendor_driver_not_bound) printUnboundAdapters(facts);
  if (facts.error_class == ErrorClass::device_stopped) printStoppedAdapters(facts);
  printHostHealth(facts);

  // Used in the working directory when there is no data directory. With one, the name carries a
  // UTC stamp and goes into the store.
  std::string path = "xk-diagnostic.diag.cbor";
  const Result<std::string> store = dataDir();
  if (store) {
    // An id the caller has already set is kept.
    if (build.contributor_id.empty()) build.contributor_id = contributorId(*store);
    path = os::joinPath(*store, "diag-" + utcStamp() + kDiagSuffix);
  }
  Result<std::string> written = writeNewDiagDocument(path, build, facts);
  if (!written) {
    std::fprintf(stderr, "diagnose: could not write the report: %s\n", written.error().context.c_str());
    return 3;
  }
  // The path is taken back from the writer, so later messages and the outbox use the name under
  // which the file was really written.
  path = *written;
  std::printf("Diagnostic written: %s\n", path.c_str());

  // An empty server ends the command with the local file alone. The reasons are tried in order:
  // uploads switched off, not asked this time, no server configured.
  if (server.empty()) {
    if (!no_upload_source.empty()) {
      std::printf(tr("cli.upload.off_diag"), no_upload_source.c_str());
      std::printf("\n");
    } else if (would_send) {
      std::printf("%s\n", tr("cli.diag.not_asked"));
    } else {
      std::printf("No server configured -- send the file above to us, or set --server/XK_SERVER_URL.\n");
    }
    return 0;
  }

  // Outbox and token both depend on the data directory. Without it the queue counts as empty and
  // the upload takes the direct route at the end.
  const std::string outbox = store ? outboxDirectory() : std::string();
  const std::string token = store ? readToken(*store) : std::string();
  const int32_t queued = outbox.empty() ? 0 : outboxCount(outbox);
  std::printf("%s", consentText(server, facts, queued, outbox).c_str());
  // With assume_yes the question isn't put at all, because && skips the second operand. The
  // consent text above is printed either way.
  if (!assume_yes && !userAgrees(queued)) {
    std::printf("Not uploaded. The report is kept at %s -- send it to us anytime.\n", path.c_str());
    return 0;
  }

  // The report is queued first and the whole outbox is flushed afterwards, so a failed connection
  // leaves it waiting for a later run. If it can't be queued, control falls through to the direct
  // post.
  if (!outbox.empty() && enqueueOutbox(outbox, path, nullptr)) {
    const OutboxFlushResult flushed = flushOutbox(outbox, server, build.contributor_id, poster, token);
    if (flushed.sent >= 1 && flushed.rejected == 0 && flushed.kept == 0) {
      std::printf("%s", kUploadedText);
    } else {
      std::printf("%s\n", uploadSummaryText(flushed, server, outbox).c_str());
      std::printf("The diagnostic is kept at %s and will retry automatically on the next run.\n", path.c_str());
    }
    return 0;
  }

  std::string reason;
  // The body is built anew from the facts, which were masked above where redaction applies.
  Result<std::string> body = diagDocumentBytes(build, facts);
  if (body) {
    Result<HttpResponse> answer = poster(trimmedServer(server) + "/v1/diag", *body,
                                         {{"X-XK-Contributor", build.contributor_id}}, "application/cbor");
    // A 2xx status alone isn't enough: the answer must also carry a report hash, so a page from
    // some proxy or login portal isn't taken for a receipt.
    if (answer && answer->status >= 200 && answer->status < 300 && hasReportHash(answer->body)) {
      std::printf("%s", kUploadedText);
      return 0;
    }
    reason = answer ? "server returned HTTP " + std::to_string(answer->status) : answer.error().context;
  } else {
    reason = body.error().context;
  }
  std::printf("Upload failed (%s). The report is kept at %s -- send it to us anytime.\n", reason.c_str(), path.c_str());
  return 0;
}

// Builds the text shown before the upload question from the facts themselves, so it has to follow
// the document's contents. A new kind of data in the document needs a line here, or the user
// agrees to something that wasn't named.
std::string consentText(const std::string& server, const DiagFacts& facts, int32_t queued,
                        const std::string& outbox_dir) {
  // What the document holds, as collected on this computer: a tool that is not here sent nothing.
  std::string contents = "  - OS + driver + GPU info and the test output\n";
  if (!facts.nvidia_smi.empty()) {
    contents += facts.redact ? "  - on NVIDIA, the name, driver and memory summary of `nvidia-smi`\n"
                             : "  - on NVIDIA, the full `nvidia-smi -q` report\n";
  }
  if (!facts.redact) contents += "  - the GPU serial/uuid\n";
  // A named health source means that the log text came from the kernel log. Without one it is
  // described as event log entries, and the unredacted form warns of names and folder paths.
  if (!facts.os_log.empty() && !facts.health_source.empty()) {
    contents += "  - the GPU drivers' lines of this computer's kernel log (NVRM Xid lines, amdgpu resets and\n"
                "    faults), the newest 30 of the whole " + facts.health_source + "\n";
  } else if (!facts.os_log.empty()) {
    contents += facts.redact ? "  - recent event log entries about crashes and the graphics driver\n"
                             : "  - recent event log entries about crashes and the graphics driver;\n    they name "
                               "this computer and can show the paths of user folders\n";
  }
  if (facts.redact) contents += "  The GPU serial/uuid, the computer name and user folder names are masked (--redact).\n";
  // Agreeing sends the whole outbox, so the queued reports are counted and their folder named.
  // With an empty queue, the text covers this diagnostic alone.
  if (queued > 0) {
    return "\nThis will UPLOAD the diagnostic and " + std::to_string(queued) + " queued report(s) to " + server +
           "\nThe diagnostic contains:\n" + contents + "The queued report(s) wait in " + outbox_dir +
           ": reports not sent yet -- earlier runs and diagnostics, and checks rebuilt after they were cut off.\n";
  }
  return "\nThis will UPLOAD the diagnostic to " + server + "/v1/diag\nIt contains:\n" + contents;
}

}  // namespace xk
