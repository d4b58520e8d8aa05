// A card's evidence, kept in English by the record, shown in the reader's language.
#include "report/evidence_words.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <string>

#include "core/texts.h"
#include "judge/card/ras_findings.h"
#include "tests/support/ecc_counters.h"
#include "tests/support/build_paths.h"

namespace xk::evidence_words_test {
namespace {

// The shipped Russian table, as the program loads it.
struct InRussian : testing::Test {
  void SetUp() override {
    const std::string program = XK_TEST_BINARY;
    ::setenv("XK_RESOURCE_DIR", (program.substr(0, program.rfind('/')) + "/resources").c_str(), 1);
    loadLanguage("ru");
  }
  void TearDown() override { loadLanguage("en"); }
};

TEST_F(InRussian, EveryClauseTheTableKnowsIsShownInTheReadersWordsWithItsValues) {
  const struct {
    const char* what;
    std::string english, shown;
  } cases[] = {
      {"the hot check's clauses, a list inside a clause and clauses inside brackets",
       "the window's end waited 1 s past its plan for the exact FP16 check beside the heater, the heater heating; "
       "exact FP16 check beside the heater: class ampere_ada, seed 0xf059eda7947d76e5, n=1024, 9 of 9 call(s) ran "
       "in 23.1 s of the host's clock before the window ended, opened 8 s into the window, at its end (calls per "
       "family: C1 2 of 2, C4 1 of 1); cold -- the hot gates did not open (heaters ran 8 s of the gate's 300 s; the "
       "window ran under 120 s before its tail opened), so these calls are not the hot dose",
       "конец окна ждал 1 с сверх плана точную проверку FP16 рядом с нагревателем, нагреватель продолжал греть; "
       "точная проверка FP16 рядом с нагревателем: класс ampere_ada, зерно 0xf059eda7947d76e5, n=1024, 9 из 9 "
       "вызов(ов) выполнено за 23.1 с по часам хоста до конца окна, открыта через 8 с после начала окна, в его "
       "конце (вызовы по семействам: C1 2 из 2, C4 1 из 1); холодно -- горячие пороги не открылись (нагреватели "
       "работали 8 с из 300 с порога; окно шло меньше 120 с до открытия хвоста), так что эти вызовы не горячая "
       "доза"},
      {"readings with their units, one of them not read",
       "die state as the gemm step began: SM clock 1320 MHz, memory clock not read, edge 45 C, board power 60.0 W, "
       "enforced power limit 450 W (factory 450 W); clock offsets: not read; 12 call(s)",
       "состояние кристалла в начале шага gemm: частота SM 1320 МГц, частота памяти не считана, край 45 °C, "
       "мощность платы 60.0 W, действующий предел мощности 450 W (заводской 450 W); смещения частот: не "
       "считаны; вызовов: 12"},
      {"an exact verdict",
       "NOT bit-exact  (3 of 1048576 words differ)", "НЕ побитово точно  (различаются 3 из 1048576 слов)"},
      {"a clause the table has no text for stays as its check wrote it, beside one it has",
       "the fan stopped twice; 12 call(s)", "the fan stopped twice; вызовов: 12"},
      {"a number where a whole count belongs is not read as one", "1.5 call(s)", "1.5 call(s)"},
      {"the exact FP16 check's families with C6, with and without a given accumulator",
       "exact FP16 check: class ampere_ada, seed 0x00000000000000c6, n=1024, families C1-C3 and C6 x 2 call(s), C4 x "
       "1 fresh input(s) with Freivalds' check mod 2^61-1; exact FP16 check: class hopper_blackwell, seed "
       "0x00000000000000c6, n=1024, families C1-C3, C6 and C6 with a given accumulator (fp16AccumMma) x 2 call(s), C4 "
       "x 1 fresh input(s) with Freivalds' check mod 2^61-1",
       "точная проверка FP16: класс ampere_ada, зерно 0x00000000000000c6, n=1024, семейства C1-C3 и C6 x 2 "
       "вызов(ов), C4 x 1 новых входов с проверкой Фрейвалдса mod 2^61-1; точная проверка FP16: класс "
       "hopper_blackwell, зерно 0x00000000000000c6, n=1024, семейства C1-C3, C6 и C6 с заданным аккумулятором "
       "(fp16AccumMma) x 2 вызов(ов), C4 x 1 новых входов с проверкой Фрейвалдса mod 2^61-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(localizedEvidence(c.english), c.shown) << c.what;
}

// What the card's own record says (its RMA signs, as the readings give them) reads in the reader's
// words with its figures; the names of counters, units and the vendor's documents stay.
TEST_F(InRussian, TheCardsOwnRecordReadsInTheReadersWords) {
  constexpr ReadingState kOk = ReadingState::collected;
  const std::function<void(GpuHealth&)> readings[] = {
      [](GpuHealth& h) {
        h.remap = RowRemapReading{};
        h.remap->failure_occurred = true;
        h.remap->pending = true;
        h.remap->histogram = {0, 0, 0, 0, 2};
        h.remap->histogram_state = kOk;
      },
      [](GpuHealth& h) {
        h.remap = RowRemapReading{};
        h.remap->uncorrectable_rows = 3;
      },
      [](GpuHealth& h) { h.sram_ecc = SramEccReading{0, 4, true, kOk}; },
      [](GpuHealth& h) { h.sram_ecc = SramEccReading{0, 4, false, kOk}; },
      [](GpuHealth& h) { h.ecc = test::ecc(0, 1, kOk, 0, 2, kOk); },
      [](GpuHealth& h) {
        h.ecc = test::ecc(10, 0, kOk, 0, 0, ReadingState::not_supported);
        h.ecc_after = test::ecc(13, 1, kOk, 0, 0, ReadingState::not_supported);
      },
      [](GpuHealth& h) {
        h.ecc = test::ecc(0, 1, kOk, 0, 0, ReadingState::not_supported);
        h.ecc_mode = EccMode{false, false, false, kOk};
      },
      [](GpuHealth& h) {
        h.retired_pages = RetiredPagesReading{};
        h.retired_pages->retirement_counts = true;
        h.retired_pages->single_bit = 33;
        h.retired_pages->double_bit = 1;
        h.retired_pages->double_bit_state = kOk;
        h.retired_pages->pending = true;
        h.retired_pages->pending_state = kOk;
      },
      [](GpuHealth& h) {
        h.retired_pages = RetiredPagesReading{};
        h.retired_pages->reserved = 3;
        h.retired_pages->pending_pages = 1;
        h.retired_pages->threshold = 2;
        h.retired_pages->has_threshold = true;
        h.retired_pages->pending = true;
        h.recovery_action = 4;
        h.repair_pending = RepairStatus{true, true, kOk};
      },
      [](GpuHealth& h) {
        h.recovery_action = 9;
        h.repair_pending = RepairStatus{false, true, kOk};
      },
  };
  // Two English words side by side: a sentence left as the record wrote it.
  const std::regex english("[a-z]{2,} [a-z]{2,}");
  for (const auto& set : readings) {
    GpuHealth health;
    set(health);
    const RasReport report = rasFindings(health, Vendor::NVIDIA, nullptr);
    EXPECT_FALSE(report.findings.empty());
    for (const RasFinding& finding : report.findings) {
      const std::string shown = localizedEvidence(finding.detail);
      EXPECT_FALSE(std::regex_search(shown, english)) << finding.code << ": " << shown;
    }
  }
  EXPECT_EQ(localizedEvidence("4 bad memory pages in the card's own table (3 reserved, 1 waiting, 0 the driver could "
                              "not reserve); the driver's threshold is 10"),
            "плохих страниц памяти в собственной таблице карты: 4 (зарезервировано 3, ожидают 1, драйвер не смог "
            "зарезервировать 0); порог драйвера: 10");
}

TEST(EvidenceWords, EnglishIsShownAsTheRecordKeepsIt) {
  const std::string english = "die state as the gemm step began: SM clock 1320 MHz; 12 call(s)";
  EXPECT_EQ(localizedEvidence(english), english);
}

}  // namespace
}  // namespace xk::evidence_words_test
