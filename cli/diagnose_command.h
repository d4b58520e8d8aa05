// "diagnose": what the program does when it cannot do its real job. It gathers the host's facts, the
// display adapters and their drivers, nvidia-smi's report and the crash history, runs a quick pass
// on every card that enumerates, names the likely cause, writes a diagnostic document and, with the
// user's consent, sends it. collect runs it unattended when no card is usable: then nothing is asked
// and nothing is sent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/cli_options.h"
#include "core/test_module.h"
#include "core/vendor.h"
#include "hal/inventory/inventory.h"
#include "net/diag_document.h"
#include "net/http_post.h"

namespace xk {

// One vendor's quick pass: the inventory it ran on (not owned) and its results.
struct GpuPassResults {
  const Inventory* inventory = nullptr;
  std::vector<ModuleResult> results;
};

// What the quick passes fill.
struct DiagnoseContext {
  const CliOptions& options;
  DiagFacts& facts;
  std::vector<GpuPassResults>& passes;
  std::vector<ModuleResult>& all_results;
};

// Adds a probed record per card to the facts, then runs the steps of the "express" profile that this
// build has for the vendor on all the cards at once, prints their status rows and records every
// per-card failure as "<step>: <context>". Cards of a vendor no step of this build runs on are only
// recorded.
void quickTestPass(DiagnoseContext& context, const Inventory& inventory, Vendor vendor);

// The whole command; asked is true from "diagnose" (the user is there to be asked) and false from
// collect. 0 once the document is written, whatever becomes of the upload; 3 when it cannot be.
int runDiagnose(const CliOptions& options, bool asked);

// Prints the likely cause and its explanation, writes the document (in the local store, else
// ./xk-diagnostic.diag.cbor; never over an earlier one), then, with a server, shows what would be
// sent, asks unless assume_yes and sends through the outbox (directly without a store). Without a
// server it says why nothing is sent: the no-upload source when not empty, else the not-asked text
// when would_send, else that no server is configured.
int collectDiagnostic(DiagFacts& facts, BuildInfo build, const std::string& server, bool assume_yes,
                      const std::string& no_upload_source, bool would_send, const HttpPoster& poster = httpPost);

// The text shown before the question: where it goes, what it holds (what was collected: the
// `nvidia-smi` report and the event log only when this computer gave them), and the queued reports
// that go along.
std::string consentText(const std::string& server, const DiagFacts& facts, int32_t queued,
                        const std::string& outbox_dir);

}  // namespace xk
