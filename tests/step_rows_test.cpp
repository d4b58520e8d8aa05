// Every registered step has its row in every table that needs one: its descriptor's own fields,
// its stage kind, its command, its console report, its judge rows and its desktop zones and texts. A step added to the
// registry without one of them fails here, by name.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cli/command_table.h"
#include "core/texts.h"
#include "gui/model/card_spec.h"
#include "gui/model/phase_texts.h"
#include "judge/catalogs/check_proof.h"
#include "modules/module_registry.h"
#include "modules/stage_catalog.h"
#include "modules/suite_plan.h"
#include "report/check_report.h"
#include "report/test_banner.h"

namespace xk::step_rows_test {
namespace {

// What is wrong with `list` as the registry's list, one line each: a name or an id registered
// twice, an id without its descriptor.
std::vector<std::string> registryFaults(const std::vector<const StepSpec*>& list) {
  std::vector<std::string> faults;
  std::set<std::string> names;
  std::set<StepId> ids;
  for (const StepSpec* spec : list) {
    if (!names.insert(spec->name).second) faults.push_back(std::string(spec->name) + " is registered twice");
    else if (!ids.insert(spec->id).second) faults.push_back(std::string(spec->name) + " has another step's id");
  }
  if (ids.size() != kStepIdCount) faults.push_back("a StepId without its descriptor in the registry");
  return faults;
}

// Where a step's console report and desktop text are looked up: the live tables unless replaced.
struct ReportAndTextTables {
  std::function<CheckReport(StepId)> report = [](StepId id) { return checkReportFor(id); };
  std::function<std::string(const std::string&)> text = [](const std::string& key) {
    return std::string(trEnglish(key.c_str()));
  };
};

// The rows `spec` has not in those tables, one line each.
std::vector<std::string> missingReportAndText(const StepSpec& spec, const ReportAndTextTables& tables) {
  std::vector<std::string> missing;
  // The burn-in's soak report prints on the suite callbacks' own path.
  if (spec.id != StepId::burnin && tables.report(spec.id) == nullptr)
    missing.push_back(std::string(spec.name) + ": no console report");
  const std::string what = std::string("log.what.") + spec.name;
  if (tables.text(what) == what) missing.push_back(std::string(spec.name) + ": no desktop text " + what);
  return missing;
}

TEST(StepRows, TheRegistryListsEachStepOnce) {
  for (const StepSpec* spec : stepSpecs()) {
    EXPECT_EQ(&stepSpec(spec->id), spec) << spec->name;
    EXPECT_EQ(findStepSpec(spec->name), spec) << spec->name;
  }
  EXPECT_EQ(registryFaults(stepSpecs()), std::vector<std::string>{});
}

// A step's rows taken out of the tables, as a step added without them: the walk names the step and
// the row.
TEST(StepRows, AStepWithoutARowIsNamedWithTheRow) {
  std::vector<const StepSpec*> without_pulse = stepSpecs();
  std::erase(without_pulse, &stepSpec(StepId::pulse));
  EXPECT_EQ(registryFaults(without_pulse), std::vector<std::string>{"a StepId without its descriptor in the registry"});

  std::vector<const StepSpec*> pulse_twice = stepSpecs();
  pulse_twice.push_back(&stepSpec(StepId::pulse));
  EXPECT_EQ(registryFaults(pulse_twice), std::vector<std::string>{"pulse is registered twice"});

  StepSpec pulse_again = stepSpec(StepId::pulse);
  pulse_again.name = "pulse-again";
  std::vector<const StepSpec*> one_id_twice = stepSpecs();
  one_id_twice.push_back(&pulse_again);
  EXPECT_EQ(registryFaults(one_id_twice), std::vector<std::string>{"pulse-again has another step's id"});

  ReportAndTextTables tables;
  tables.report = [](StepId id) { return id == StepId::pulse ? CheckReport{} : checkReportFor(id); };
  tables.text = [](const std::string& key) {
    return key == "log.what.pulse" ? key : std::string(trEnglish(key.c_str()));
  };
  EXPECT_EQ(missingReportAndText(stepSpec(StepId::pulse), tables),
            (std::vector<std::string>{"pulse: no console report", "pulse: no desktop text log.what.pulse"}));
  EXPECT_EQ(missingReportAndText(stepSpec(StepId::sparse), tables), std::vector<std::string>{});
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
    EXPECT_EQ(missingReportAndText(*spec, ReportAndTextTables{}), std::vector<std::string>{});
    EXPECT_EQ(checkReportFor(spec->name), checkReportFor(spec->id));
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
}  // namespace xk::step_rows_test
