/*
 * Prints the heading shown before a check step and asks for consent before heavy load, with all
 * wording taken from the language table.
 */
#include "report/test_banner.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/texts.h"
#include "hal/telemetry/telemetry.h"
#include "modules/module_registry.h"

namespace xk {

void printTestHeading(const std::string& banner_key) {
  const std::string purpose_key = banner_key + ".purpose";
  std::printf("\n\n");
  std::printf(tr("check.heading"), tr(banner_key.c_str()));
  std::printf("\n   %s\n\n", tr(purpose_key.c_str()));
}

std::string bannerKey(StepId step) { return std::string("check.banner.") + stepName(step); }

void testBanner(StepId step) { printTestHeading(bannerKey(step)); }

bool confirmHeavyLoad(const CliOptions& options, const Inventory& inventory, const std::string& command) {
  std::printf("\n");
  std::printf(tr("cli.heavy.note"), command.c_str());
  std::printf("\n");
  for (const GpuInfo& card : inventory.gpus) {
    // A card without telemetry, or whose reading was not collected, gets no busy warning; the
    // question below is still asked.
    if (card.ctx.telemetry == nullptr) continue;
    UtilizationReading u = card.ctx.telemetry->utilization();
    if (u.state != ReadingState::collected || u.gpu_pct < 30) continue;
    std::printf(tr("cli.heavy.busy"), card.ctx.index, static_cast<unsigned>(u.gpu_pct));
    std::printf("\n");
  }
  if (options.yes || !::isatty(STDIN_FILENO)) return true;
  std::printf("%s", tr("cli.heavy.proceed"));
  // The prompt ends without a line break, so a buffered stdout could hold it back while fgets
  // waits.
  std::fflush(stdout);
  char line[16];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return false;
  // Only the first byte decides: an empty line or a leading blank counts as no.
  return line[0] == 'y' || line[0] == 'Y';
}

}  // namespace xk
