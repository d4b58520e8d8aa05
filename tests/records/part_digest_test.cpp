#include "records/part_digest.h"

#include <functional>

#include <gtest/gtest.h>

#include "core/bounded_json.h"
#include "records/cbor_document.h"
#include "records/integrity/integrity.h"
#include "records/run_document.h"
#include "tests/support/temp_dir.h"

namespace xk::part_digest_test {
namespace {

using nlohmann::json;

std::vector<ModuleResult> oneStep(double gbps) {
  GpuModuleResult card;
  card.gpu_index = 0;
  card.status = Status::Pass;
  card.metrics["bandwidth_gbps"] = Measurement(gbps);
  return {ModuleResult{"bandwidth", "transfer", Status::Pass, 2.0, {card}}};
}

TEST(PartDigest, APartIsWrittenWithItsDigestAndStaysSealed) {
  test::TempDir dir;
  const std::string path = dir.path() + "/part-0.cbor";
  ASSERT_TRUE(writeRunArtifact(path, RunInfo{}, Inventory{}, oneStep(812.5)).ok());
  const CheckedPart part = checkPartFile(path);
  EXPECT_EQ(part.state, PartCheck::verified);
  EXPECT_EQ(parseJsonBounded(part.text)["integrity"].count(kPartDigestKey), 0u);
  // The digest sits outside what the seal covers.
  const std::string stored = loadRunJson(path);
  EXPECT_EQ(parseJsonBounded(stored)["integrity"][kPartDigestKey].get<std::string>().size(), 64u);
  EXPECT_EQ(verifyIntegrity(stored), integrityHashOf(stored));
}

TEST(PartDigest, AChangedPartFailsEvenWhereItsSealCannotSeeTheChange) {
  test::TempDir dir;
  const std::string path = dir.path() + "/part-0.cbor";
  ASSERT_TRUE(writeRunArtifact(path, RunInfo{}, Inventory{}, oneStep(812.5000000000001)).ok());
  json stored = parseJsonBounded(loadRunJson(path));

  struct Case {
    const char* what;
    std::function<void(json&)> change;
    PartCheck state;
  } cases[] = {
      {"as written", [](json&) {}, PartCheck::verified},
      {"a status changed", [](json& d) { d["modules"][0]["per_gpu"][0]["status"] = "Fail"; }, PartCheck::damaged},
      // The seal's canonical form keeps 15 significant digits: this change passes the seal.
      {"a number changed past its 15th digit",
       [](json& d) { d["modules"][0]["per_gpu"][0]["metrics"]["bandwidth_gbps"] = 812.5000000000002; },
       PartCheck::damaged},
      {"the digest removed", [](json& d) { d["integrity"].erase(kPartDigestKey); }, PartCheck::undigested},
      {"the digest a byte string",
       [](json& d) { d["integrity"][kPartDigestKey] = json::binary({0xab, 0xcd}); }, PartCheck::damaged},
      {"the digest not text", [](json& d) { d["integrity"][kPartDigestKey] = 7; }, PartCheck::damaged},
  };
  for (const Case& c : cases) {
    json changed = stored;
    c.change(changed);
    std::string bytes;
    json::to_cbor(changed, bytes);
    const std::string file = dir.write("changed.cbor", bytes);
    EXPECT_EQ(checkPartFile(file).state, c.state) << c.what;
  }
  EXPECT_EQ(checkPartFile(dir.write("half.cbor", "\xa1\x61")).state, PartCheck::damaged);
  EXPECT_EQ(checkPartFile(dir.path() + "/missing.cbor").state, PartCheck::damaged);
}

}  // namespace
}  // namespace xk::part_digest_test
