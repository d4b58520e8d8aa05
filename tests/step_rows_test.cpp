// Every registered step has its row in every table that needs one: its descriptor's own fields,
// its stage kind, its command, its console report, its judge rows and its desktop zones and texts. A step added to the
// registry without one of them fails here, by name.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cli/command_table.h"
#include "core/texts.h"
#include "gui/model/card_spec.h"
#include "gui/model/phase_texts.h"
#include "judge/check_proof.h"
#include "modules/module_registry.h"
#include "modules/stage_catalog.h"
#include "modules/suite_plan.h"
#include "report/check_report.h"
#include "report/test_banner.h"

namespace xk {
namespace {

TEST(StepRows, TheRegistryListsEachStepOnceInIdOrder) {
  std::set<std::string> names;
  for (std::size_t i = 0; i < stepSpecs().size(); ++i) {
    const StepSpec& spec = *stepSpecs()[i];
    EXPECT_EQ(static_cast<std::size_t>(spec.id), i) << spec.name;
    EXPECT_EQ(&stepSpec(spec.id), &spec) << spec.name;
    EXPECT_EQ(findStepSpec(spec.name), &spec) << spec.name;
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name << " is registered twice";
  }
  EXPECT_EQ(stepSpecs().back()->id, StepId::codec) << "a StepId without its descriptor in the registry";
}

TEST(StepRows, EveryStepHasItsDescriptorsFields) {
  for (const StepSpec* spec : stepSpecs()) {
    SCOPED_TRACE(spec->name);
    EXPECT_NE(std::string(spec->name), "");
    const std::string banner = bannerKey(spec->id), purpose = banner + ".purpose";
    EXPECT_NE(trEnglish(banner.c_str()), banner) << "no banner";
    EXPECT_NE(trEnglish(purpose.c_str()), purpose) << "no banner purpose";
    EXPECT_NE(spec->zones, 0) << "no desktop zones";
    EXPECT_TRUE(spec->nvidia != nullptr || spec->amd != nullptr) << "no vendor has a module";
    EXPECT_EQ(spec->apple, nullptr);
    EXPECT_EQ(stageKind(spec->name), spec->stage);
    EXPECT_TRUE(isMeasuringStage(spec->name));
    const SuiteStep planned = suiteStep(spec->id, 30);
    EXPECT_EQ(planned.name, spec->name);
    EXPECT_EQ(planned.stage_kind, spec->stage);
    EXPECT_EQ(planned.seconds, spec->timed ? 30 : 0);
  }
}

TEST(StepRows, EveryStepHasItsReportAndTexts) {
  for (const StepSpec* spec : stepSpecs()) {
    SCOPED_TRACE(spec->name);
    // The burn-in's soak report prints on the suite callbacks' own path.
    if (spec->id != StepId::burnin) {
      EXPECT_NE(checkReportFor(spec->id), nullptr) << "no console report";
    }
    EXPECT_EQ(checkReportFor(spec->name), checkReportFor(spec->id));
    const std::string what = std::string("log.what.") + spec->name;
    EXPECT_NE(trEnglish(what.c_str()), what) << "no desktop text " << what;
  }
}

TEST(StepRows, EveryStepHasItsCommandAndJudgeRows) {
  const CommandTable commands = commandTable();
  for (const StepSpec* spec : stepSpecs()) {
    SCOPED_TRACE(spec->name);
    EXPECT_EQ(commands.find(spec->name) != nullptr, spec->own_command) << "command table and own_command disagree";
    int proof_rows = 0;
    for (const CheckProofRow& row : checkProofTable()) proof_rows += row.step == spec->id ? 1 : 0;
    EXPECT_EQ(proof_rows > 0, spec->proof_rows) << "proof rows and proof_rows disagree";
    EXPECT_EQ(isBlockStep(spec->id), *spec->block_component != '\0');
    EXPECT_EQ(isBlockStep(spec->name), isBlockStep(spec->id));
  }
}

TEST(StepRows, EveryStepLightsItsZonesOnTheDesktop) {
  for (const StepSpec* spec : stepSpecs()) {
    SCOPED_TRACE(spec->name);
    const std::set<gui::ChipZone> lit = gui::stepLoadZones(spec->name);
    EXPECT_FALSE(lit.empty());
    EXPECT_EQ(lit.size(), static_cast<std::size_t>(__builtin_popcount(spec->zones)));
    EXPECT_EQ(gui::isQuietStep(spec->name), spec->quiet);
  }
}

}  // namespace
}  // namespace xk
