// The registered steps' names are written out only in their descriptors and in the run record's
// readers and writers: scripts/step_name_literals counts the rest, and the tree holds none.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/temp_dir.h"

namespace step_name_literals_test {
namespace {

// The script's output over `tree`, each file's count listed.
std::string literalsIn(const std::string& tree) {
  const std::string command = "bash " XK_SOURCE_DIR "/scripts/step_name_literals --list '" + tree + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "could not run " + command;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  const int status = ::pclose(pipe);
  if (status != 0) out += "exit status " + std::to_string(status) + "\n";
  return out;
}

TEST(StepNameLiterals, NoStepNameIsWrittenOutsideItsDescriptorAndTheRecordsReadersAndWriters) {
  EXPECT_EQ(literalsIn(XK_SOURCE_DIR), "0 literals in 0 files\n");
}

TEST(StepNameLiterals, APlantedLiteralIsCountedWithItsFile) {
  xk::test::TempDir tree;
  tree.write("modules/silicon/sparse_step.cpp", "const char* kName = \"sparse\";\n");
  tree.write("records/run_readers.cpp", "if (step == \"sparse\") return;\n");
  tree.write("modules/silicon/sparse_reader.cpp", "if (step == \"sparse\") return;\n");
  tree.write("report/check_report.cpp", "// the \"sparse\" step's lines\nif (step == \"sparse\" || step == \"codec\") {}\n");
  // The collective library's own name in its error texts is counted as a homonym, once.
  tree.write("hal/runtime/collective_library.cpp", "return errorText(m, \"nccl\", s);\nif (s == \"nccl\") {}\n");
  EXPECT_EQ(literalsIn(tree.path()), "    1 hal/runtime/collective_library.cpp\n"
                                     "    2 report/check_report.cpp\n"
                                     "3 literals in 2 files\n");
}

}  // namespace
}  // namespace step_name_literals_test
