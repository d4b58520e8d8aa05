// The System and Chip sections, read back through pdftotext.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "report/pdf_report.h"
#include "tests/report/pdf_text.h"

namespace xk::pdf_system_section_test {
namespace {

using nlohmann::json;

// The text from the "System" heading on, blanks and line breaks made one blank.
std::string systemText(const json& doc) { return test::sectionOf(test::reportText(doc), "System ", {"Integrity"}); }

// One card: the host's rows, the card's, the room's temperature, then the card's resting reading.
// (A sheet of several cards gives each card its own rows: pdf_report_test.cpp.)
TEST(PdfSystemSection, RowsOfTheCardAndTheHost) {
  // The timestamp 1767225600000 is in milliseconds and falls on 2026-01-01 00:00 UTC, the Tested
  // value expected below. Three other inputs pin number forms: sm_count 84.9 prints as 84, power_w
  // 21.4 as 21, while temp_c keeps its decimal. The document holds no process, die size or release
  // date, so the Chip rows have to come from the program's reference data.
  const json doc = {
      {"schema_version", "1.66"},
      {"run", {{"generated_at_unix_ms", 1767225600000}}},
      {"host",
       {{"os", "linux Debian 12"},
        {"driver_version", "560.35"},
        {"ambient_c", 22.5},
        {"ambient_source", "bmc"},
        {"os_event_log", {{"during_run", {{"host_driver_reset_count", 3}, {"host_dirty_reboot_count", 1}}}}}}},
      {"gpus",
       {{{"model", "NVIDIA GeForce RTX 4090"},
         {"pci_device_id", "0x268410DE"},
         {"arch", "Ada"},
         {"vram_bytes", 25757220864u},
         {"compute_capability", "8.9"},
         {"sm_count", 84.9},
         {"mem_bus_bits", 384},
         {"vram_type", "GDDR6X"},
         {"vram_type_source", "reference"},
         {"idle", {{"temp_c", 34.2}, {"power_w", 21.4}, {"power_rejected_w", 480}, {"power_rejected_reason", "over_cap"}}}}}}};
  // The whole section is compared, so a row added, dropped or moved fails here. The degree sign's
  // literal ends before the C because C is a hex digit and would otherwise be read as part of the
  // \xB0 escape. An event count of 3 is printed as (3), a count of 1 without a number.
  EXPECT_EQ(systemText(doc),
            "System Tested 2026-01-01 00:00 UTC Operating system linux Debian 12 Driver 560.35 "
            "GPU NVIDIA GeForce RTX 4090 Compute capability 8.9 Compute units 84 Memory bus 384 bit "
            "Memory type GDDR6X (from the program's reference table) Room temperature 22.5 \xC2\xB0" "C (bmc) "
            "At rest, before the run 34.2 \xC2\xB0" "C (21 W) Resting power reading refused 480 W over_cap "
            "System events (this run) graphics driver reset (3) unexpected shutdown "
            "Chip Process TSMC 4N Die size 608 mm\xC2\xB2 Transistors 76.3 billion Base clock 2235 MHz "
            "Rated board power 450 W Released 2022-10");
}

// An absent or unusable fact must remove its whole row, label included. A time of 999 ms and a
// time given as a string both leave out the Tested row.
TEST(PdfSystemSection, MissingFactsLeaveTheirRowsOut) {
  struct Case {
    // With power_limit_w present, over_cap becomes a sentence naming the 350 W cap; the test above
    // gives no limit and gets the bare word over_cap.
    json doc;
    std::string text;
  } cases[] = {
      {{{"schema_version", "1.66"}, {"run", {{"generated_at_unix_ms", 999}}}, {"gpus", {{{"idle", {{"power_w", 21.4}}}}}}},
       "System At rest, before the run 21 W"},
      {{{"schema_version", "1.66"},
        {"run", {{"generated_at_unix_ms", "1767225600000"}}},
        {"gpus", {{{"idle", {{"power_rejected_w", 400}, {"power_rejected_reason", "over_cap"}, {"power_limit_w", 350}}}}}}},
       "System Resting power reading refused 400 W above this board's 350 W cap -- not published as a reading"},
      {{{"schema_version", "1.66"}}, ""},
  };
  // The last case expects an empty string, which sectionOf returns when the heading is not found:
  // with no facts, the heading goes too.
  for (const auto& c : cases) EXPECT_EQ(systemText(c.doc), c.text) << c.doc.dump();
}

}  // namespace
}  // namespace xk::pdf_system_section_test
