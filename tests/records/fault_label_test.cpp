#include "records/fault_label.h"

#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records/cbor_document.h"
#include "tests/support/scratch_dir.h"

namespace xk::fault_label_test {
namespace {

using nlohmann::json;

TEST(FaultLabel, WrittenAndReadBack) {
  test::ScratchDir dir;
  struct Case {
    CollectOptions label;
    json ground_truth;
    bool specimen;
  };
  const Case cases[] = {
      {{"", {"vram", "artifacts"}, ""}, {{"fault_class", {"vram", "artifacts"}}}, false},
      {{"SN-42", {}, ""}, {{"fault_class", json::array()}}, true},
      {{"", {}, "fans loud"}, {{"fault_class", json::array()}, {"note", "fans loud"}}, false},
  };
  for (const Case& c : cases) {
    std::string path = dir.file("run.label.cbor");
    ASSERT_TRUE(writeFaultLabel(path, "20261216T050000Z-bench-1a2b", "0.9.197", c.label, 1765861200123).ok());
    json doc = json::parse(loadRunJson(path));
    EXPECT_EQ(doc["schema"], "xk.fault_label/1");
    EXPECT_EQ(doc["run_id"], "20261216T050000Z-bench-1a2b");
    EXPECT_EQ(doc["tool_version"], "0.9.197");
    EXPECT_EQ(doc["label_written_at_unix_ms"], 1765861200123);
    EXPECT_EQ(doc["ground_truth"], c.ground_truth);
    EXPECT_EQ(doc.contains("specimen_id"), c.specimen);
    EXPECT_EQ(doc.size(), c.specimen ? 6u : 5u);
  }
}

TEST(FaultLabel, DecodesWithAnIndependentReader) {
  test::ScratchDir dir;
  std::string path = dir.file("x.label.cbor");
  ASSERT_TRUE(writeFaultLabel(path, "id", "1.2.3", {"S1", {"ecc"}, "n\xff"}, 5).ok());
  std::string cmd = std::string(XK_TEST_PYTHON) +
                    " -c \"import cbor2,sys;d=cbor2.load(open(sys.argv[1],'rb'));"
                    "print(list(d), d['ground_truth']['note'].encode('utf-8').hex())\" " + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512] = {};
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  EXPECT_EQ(pclose(p), 0);
  EXPECT_STREQ(buf,
               "['ground_truth', 'label_written_at_unix_ms', 'run_id', 'schema', 'specimen_id', 'tool_version'] "
               "6eefbfbd\n");
}

TEST(FaultLabel, WriteFailureIsReturned) {
  Result<Unit> r = writeFaultLabel("/nonexistent-dir/x.label.cbor", "id", "1", {}, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, FailureKind::driver_error);
}

}  // namespace
}  // namespace xk::fault_label_test
