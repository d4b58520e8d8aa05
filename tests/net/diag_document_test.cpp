#include "net/diag_document.h"

#include <gtest/gtest.h>

#include "records/cbor_document.h"
#include "tests/support/run_capture.h"
#include "tests/support/scratch_dir.h"

namespace xk::diag_document_test {
namespace {

using nlohmann::json;

json built(const BuildInfo& identity, const DiagFacts& facts) {
  return json::parse(buildDiagDocument(identity, facts));
}

TEST(DiagDocument, EmptyFactsGiveTheFixedFieldsOnly) {
  BuildInfo identity;
  identity.version = "1.2.3";
  identity.cuda_runtime = "13.0";
  DiagFacts facts;
  facts.os = "linux";
  facts.health_read = ReadingState::collected;  // read, all totals zero: no host_health
  const json doc = built(identity, facts);
  EXPECT_EQ(doc["schema_version"], "1.0");
  EXPECT_EQ(doc["kind"], "diagnostic");
  EXPECT_EQ(doc["error_class"], "unknown");
  EXPECT_EQ(doc["redacted"], false);
  EXPECT_EQ(doc["tool"], (json{{"name", "quenvale"}, {"version", "1.2.3"}}));
  EXPECT_EQ(doc["drivers"], (json{{"nvidia_driver", ""}, {"cuda_runtime", "13.0"}, {"amd_driver", ""}}));
  EXPECT_EQ(doc["gpus_probed"], json::array());
  EXPECT_EQ(doc["failure_contexts"], json::array());
  EXPECT_TRUE(doc["run"].is_null());
  for (const char* absent : {"host_health", "notes", "os_log", "contributor_id"}) {
    EXPECT_FALSE(doc.contains(absent)) << absent;
  }
}

TEST(DiagDocument, OptionalFieldsWhenKnown) {
  BuildInfo identity{"1.2.3", "abc123", "2026-12-16T05:00Z", true, "13.0", "0123456789abcdef0123456789abcdef"};
  DiagFacts facts;
  facts.os = "linux";
  facts.cuda_runtime = "12.4";
  facts.error_class = ErrorClass::host_crash;
  facts.error_text = "host crash \xff";
  facts.os_log = "log";
  facts.run_json = "{\"run\": {\"run_id\": \"r1\"}}";
  facts.has_log_oldest = true;
  facts.log_oldest_unix = 100;
  facts.since_card = true;
  facts.card_epoch_unix = 200;
  facts.has_crash_epoch = true;
  facts.crash_epoch_unix = 300;
  const json doc = built(identity, facts);
  EXPECT_EQ(doc["error_class"], "host-crash");
  EXPECT_EQ(doc["tool"]["commit"], "abc123");
  EXPECT_EQ(doc["tool"]["dirty"], true);
  EXPECT_EQ(doc["drivers"]["cuda_runtime"], "12.4");
  EXPECT_EQ(doc["notes"], "host crash \xef\xbf\xbd");
  EXPECT_EQ(doc["run"]["run"]["run_id"], "r1");
  EXPECT_EQ(doc["contributor_id"], identity.contributor_id);
  // Logs not read: only the state, then the known times; on Linux only the counter of every platform.
  EXPECT_EQ(doc["host_health"], (json{{"read", "unavailable"},
                                      {"log_oldest_unix", 100},
                                      {"since_card", {{"host_driver_reset_count", 0}}},
                                      {"card_epoch_unix", 200},
                                      {"crash_epoch_unix", 300}}));
  facts.run_json = "{not json";
  facts.error_class = static_cast<ErrorClass>(99);
  EXPECT_TRUE(built(identity, facts)["run"].is_null());
  EXPECT_EQ(built(identity, facts)["error_class"], "unknown");
}

TEST(DiagDocument, AdapterRecordsAndRedaction) {
  DisplayAdapter probed;
  probed.source = "nvml";
  probed.vendor = "NVIDIA";
  probed.model = "Card";
  probed.pci = "10de:2684";
  probed.arch = "Ada";
  probed.cc_major = 8;
  probed.cc_minor = 9;
  probed.uuid = "GPU-1";
  probed.serial = "S1";
  probed.enumerated = true;
  DisplayAdapter scanned;
  scanned.source = "pci-scan";
  scanned.status_read = true;
  scanned.problem_code = 43;
  scanned.binding_known = true;
  scanned.binding = DriverBinding::generic;
  scanned.bound_driver = "basic";
  scanned.instance_id = "PCI\\1";
  scanned.driver_inf = "x.inf";
  EXPECT_EQ(driverRecordJson(probed, false), (json{{"source", "nvml"}, {"vendor", "NVIDIA"}, {"model", "Card"},
                                                   {"pci", "10de:2684"}, {"arch", "Ada"}, {"cc", "8.9"},
                                                   {"uuid", "GPU-1"}, {"serial", "S1"}}));
  EXPECT_EQ(driverRecordJson(scanned, false),
            (json{{"source", "pci-scan"}, {"enumerated_by_driver", false}, {"problem_code", 43},
                  {"driver_binding", "generic"}, {"bound_driver", "basic"}, {"instance_id", "PCI\\1"},
                  {"driver_inf", "x.inf"}}));
  DiagFacts facts;
  facts.redact = true;
  facts.adapters = {probed, scanned};
  const json doc = built({}, facts);
  EXPECT_EQ(doc["redacted"], true);
  for (const json& record : doc["gpus_probed"]) {
    for (const char* hidden : {"uuid", "serial", "instance_id", "driver_inf"}) EXPECT_FALSE(record.contains(hidden));
  }
}

TEST(DiagDocument, WrittenFileDecodesWithAnIndependentReader) {
  test::ScratchDir dir;
  DiagFacts facts;
  facts.os = "linux";
  facts.error_class = ErrorClass::host_crash;
  facts.failure_contexts = {"ctx"};
  ASSERT_TRUE(writeDiagDocument(dir.file("a.diag.cbor"), {"1.0", "", "", false, "13.0", ""}, facts).ok());
  dir.write("check.py",
            "import cbor2, sys\n"
            "d = cbor2.load(open(sys.argv[1], 'rb'))\n"
            "print(d['kind'], d['error_class'], d['failure_contexts'][0], d['host']['os'])\n");
  const test::Captured out = test::runCapture({XK_TEST_PYTHON, dir.file("check.py"), dir.file("a.diag.cbor")});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out, "diagnostic host-crash ctx linux\n");

  EXPECT_FALSE(writeDiagDocument(dir.file("no/such/dir/a.diag.cbor"), {}, facts).ok());
}

}  // namespace
}  // namespace xk::diag_document_test
