/*
 * Runs the `discover` command as a whole program on mock, simulated or absent cards and checks its
 * exit code, its two output streams and the file that `--json` writes. The fixture gives each run
 * a data directory of its own, and the JSON-option tests write their result and a small Python
 * script there, then compare what the script prints. The last test starts no program: it calls
 * `noAcceleratorText` directly to pin wording that depends on which vendors are looked for.
 */
#include "cli/discover_command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::discover_command_test {
namespace {

using test::ProgramRun;

// The search resumes one character after each hit, so overlapping matches count: "aa" in "aaa"
// gives 2. The needle must not be empty, since an empty one matches at every position.
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// GoogleTest builds a new fixture object for each test, so tests that use the same file name, such
// as x.cbor, never see each other's files.
class DiscoverCommand : public ::testing::Test {
 protected:
  ProgramRun run(const std::vector<std::string>& args) { return test::runProgram(args, {{"XK_DATA_DIR", m_dir.path()}}); }
  test::TempDir m_dir;
};

TEST_F(DiscoverCommand, MockListsTwoCards) {
  ProgramRun r = run({"discover", "--mock"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // `rfind(text, 0) == 0` can match only at position 0, so anything printed ahead of this heading
  // fails the check.
  EXPECT_EQ(r.out.rfind(
                "\n== discover\n"
                "   what accelerators are present and which fields we can read\n"
                "NVML mock | driver mock\n"
                "2 accelerator(s)\n\n"
                "GPU 0 - Mock Accelerator\n",
                0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("\nGPU 1 - Mock Accelerator\n"), std::string::npos);
  EXPECT_EQ(count(r.out, "  capabilities:\n"), 2u);
  // The mock cards carry no note by default; the AMD variant below expects one for each of its two
  // cards.
  EXPECT_EQ(count(r.out, "  note "), 0u);
  EXPECT_NE(r.out.find("\nSummary: 2 GPU(s) enumerated (inventory only -- nothing was tested)\n"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST_F(DiscoverCommand, MockAmdAddsTheNotePerCard) {
  ProgramRun r = run({"discover", "--mock", "--mock-amd"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(count(r.out, "  note        AMD on Linux:"), 2u);
  EXPECT_EQ(r.out.find("Windows"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("GPU 1 - AMD Instinct (mock)\n"), std::string::npos);
  EXPECT_NE(r.out.find("Summary: 2 GPU(s) enumerated"), std::string::npos);
}

// In Russian the machine's closing lines and each card's RMA signs, with what the card's record
// says, read in the reader's words; the commands and the names stay as typed.
TEST_F(DiscoverCommand, ARussianRunSaysItsClosingLinesAndRmaSignsInRussian) {
  // Calls `runProgram` directly because the fixture's `run` sets only the data directory, and this
  // test also needs one simulated card of each vendor to get both vendors' command hints.
  const ProgramRun r = test::runProgram({"--lang", "ru", "discover"},
                                        {{"XK_DATA_DIR", m_dir.path()}, {"XK_SIM_GPUS", "nvidia:1,amd:1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The newlines at both ends make each entry match whole lines, so a translation with extra words
  // before or after it fails.
  for (const char* line : {
           "\n  признаки RMA не найдены (прочитано: ecc, row_remap, журнал драйвера)\n",
           "\nсреда CUDA: ядро выполнилось в родном SASS (эта сборка работает с этим драйвером; это не проверка карты)\n",
           "\n  проверить карту AMD:    quenvale --amd <command>     (например, quenvale --amd collect --profile "
           "diagnostic)\n  проверить карту NVIDIA: quenvale --nvidia <command>\n",
           "\nИтог: найдено GPU: 2 (только опись -- ничего не проверялось)\n",
           "\n    - [заметка] коррекция ошибок на этой карте не включена, поэтому неисправимые ошибки памяти вообще "
           "не считаются -- чистый результат проверки памяти здесь слабее, чем кажется\n",
       }) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  // Finding the Russian text is not enough: a line left in English, or printed in both languages,
  // is caught here.
  for (const char* english : {"rma signs", "CUDA runtime", "Two vendors", "Summary:", "Simulated machine", "driver log"})
    EXPECT_EQ(r.out.find(english), std::string::npos) << english << "\n" << r.out;
}

TEST_F(DiscoverCommand, RefusesOtherArguments) {
  ProgramRun r = run({"discover", "--mock", "--bogus"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "unknown option: --bogus\n");
  EXPECT_EQ(r.out, "");
}

// The inventory still goes to the output with a zero count and a summary, while the reason goes to
// the error stream.
TEST_F(DiscoverCommand, MachineWithoutCards) {
  ProgramRun r = run({"discover"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.out.find("0 accelerator(s)\n"), std::string::npos);
  // The match stops after "(NVML): " because the words that follow vary with the host, for example
  // a missing library or a loaded one that finds no card.
  EXPECT_NE(r.err.find("error: no supported accelerator found.\n  NVIDIA (NVML): "), std::string::npos);
  EXPECT_NE(r.out.find("Summary: no accelerators enumerated (inventory only -- nothing was tested)\n"),
            std::string::npos);
}

TEST_F(DiscoverCommand, JsonOutputIsCborAnIndependentDecoderReads) {
  std::string path = m_dir.path() + "/x.cbor";
  ProgramRun r = run({"--json", path, "discover", "--mock"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Wrote " + path + "\n"), std::string::npos);

  std::string script = m_dir.write("check.py",
                                   "import cbor2, sys\n"
                                   "doc = cbor2.load(open(sys.argv[1], 'rb'))\n"
                                   "print([g['index'] for g in doc['gpus']], type(doc['assessment']).__name__,\n"
                                   "      doc['run']['command'], doc['run']['verdict'], doc['schema_version'])\n");
  std::string command = std::string(XK_TEST_PYTHON) + " " + script + " " + path;
  // The pipe carries only the script's standard output, so a Python traceback does not end up in
  // `decoded`.
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[512] = {};
  std::string decoded;
  while (std::fgets(buffer, sizeof buffer, pipe)) decoded += buffer;
  // A zero status means the script exited normally with code 0; a missing module, an undecodable
  // file or an absent key raises in Python and fails here.
  EXPECT_EQ(::pclose(pipe), 0);
  // Pins the schema version too, so a change of `schema_version` must be matched here.
  EXPECT_EQ(decoded, "[0, 1] dict discover Inconclusive 1.66\n");
}

TEST_F(DiscoverCommand, MockCardsStayHealthy) {
  std::string path = m_dir.path() + "/x.cbor";
  ProgramRun r = run({"--json", path, "discover", "--mock"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string script = m_dir.write("rma.py",
                                   "import cbor2, sys\n"
                                   "doc = cbor2.load(open(sys.argv[1], 'rb'))\n"
                                   "for g in doc['gpus']:\n"
                                   "    print(g['rma']['status'], g['rma']['needs_field_diag'], g['rma']['findings'])\n");
  std::string command = std::string(XK_TEST_PYTHON) + " " + script + " " + path;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[512] = {};
  std::string decoded;
  while (std::fgets(buffer, sizeof buffer, pipe)) decoded += buffer;
  EXPECT_EQ(::pclose(pipe), 0);
  // One line per card in Python's own spelling, so an extra card, a finding or a changed status
  // alters the text.
  EXPECT_EQ(decoded, "healthy False []\nhealthy False []\n");
}

TEST_F(DiscoverCommand, UnwritableJsonPathIsAWarningOnly) {
  // The `missing` directory is never created, so the file cannot be opened, yet the listing must
  // still exit with 0.
  ProgramRun r = run({"--json", m_dir.path() + "/missing/x.cbor", "discover", "--mock"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err.rfind("warning: could not write run.json: ", 0), 0u) << r.err;
  // Exactly one newline means the warning is a single line with no other complete line after it.
  EXPECT_EQ(count(r.err, "\n"), 1u);
}

// Each flag decides whether its vendor gets a line, and the string after it is that vendor's
// reason. An empty reason gives the stock wording, and a reason whose flag is false is dropped, as
// "x" is in the last case. The suite has its own name because GoogleTest does not allow `TEST` and
// `TEST_F` to share one.
TEST(DiscoverCommandText, NoAcceleratorText) {
  EXPECT_EQ(noAcceleratorText(true, "", true, ""),
            "no supported accelerator found.\n  NVIDIA (NVML): loaded, but no NVIDIA GPU detected\n  AMD: no usable "
            "AMD GPU");
  EXPECT_EQ(noAcceleratorText(false, "", true, "hipGetDeviceCount: 0 devices"),
            "no supported accelerator found.\n  AMD: no usable AMD GPU (HIP: hipGetDeviceCount: 0 devices)");
  EXPECT_EQ(noAcceleratorText(true, "NVML library not found", false, "x"),
            "no supported accelerator found.\n  NVIDIA (NVML): NVML library not found");
}

}  // namespace
}  // namespace xk::discover_command_test
