// A card's evidence, kept in English by the record, shown in the reader's language.
#include "report/evidence_words.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/texts.h"
#include "tests/support/build_paths.h"

namespace xk {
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
  };
  for (const auto& c : cases) EXPECT_EQ(localizedEvidence(c.english), c.shown) << c.what;
}

TEST(EvidenceWords, EnglishIsShownAsTheRecordKeepsIt) {
  const std::string english = "die state as the gemm step began: SM clock 1320 MHz; 12 call(s)";
  EXPECT_EQ(localizedEvidence(english), english);
}

}  // namespace
}  // namespace xk
