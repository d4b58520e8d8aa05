#include "report/pdf_report_data.h"

#include <gtest/gtest.h>

#include "core/texts.h"

namespace xk::pdf_report_data_test {
namespace {

using nlohmann::json;

TEST(PdfReportData, ReadersFallBackOnEveryOtherType) {
  EXPECT_EQ(jsonStringOr(json{{"model", 5}}, "model", "GPU"), "GPU");
  EXPECT_EQ(jsonStringOr(json::array(), "model", "GPU"), "GPU");
  EXPECT_EQ(jsonStringOr(json{{"model", "X"}}, "model", "GPU"), "X");
  EXPECT_EQ(jsonNumberOr(json{{"n", true}}, "n", 7), 7);
  EXPECT_EQ(jsonNumberOr(json{{"n", 3}}, "n", 7), 3.0);
  EXPECT_EQ(jsonStatus(json{{"status", "Warning"}}, "Pass"), Status::Warning);
  EXPECT_EQ(jsonStatus(json::object(), "Pass"), Status::Pass);
  EXPECT_EQ(jsonStatus(json{{"status", "pass"}}, "Pass"), Status::Inconclusive);
  double v = -1;
  EXPECT_TRUE(metricsValue(json{{"metrics", {{"a", {{"v", 2.5}}}}}}, "a", v));
  EXPECT_EQ(v, 2.5);
  EXPECT_FALSE(metricsValue(json{{"metrics", 1}}, "a", v));
}

TEST(PdfReportData, CardsAreFoundByIndexOrPosition) {
  const json positional = {{"gpus", {{{"model", "A"}}, {{"model", "B"}}}}};
  EXPECT_EQ(gpuByIndex(positional, 1)["model"], "B");
  const json twice = {{"gpus", {{{"index", 1}, {"model", "A"}}, {{"index", 1}, {"model", "B"}}}}};
  EXPECT_EQ(gpuByIndex(twice, 1)["model"], "A");
  EXPECT_TRUE(gpuByIndex(twice, 5).is_object());
  EXPECT_TRUE(gpuByIndex(twice, 5).empty());

  const json one = {{"gpus", {{{"model", "A"}}}}};
  const json two = {{"gpus", {{{"index", 0}}, {{"index", 1}}}}};
  EXPECT_EQ(gpuLabel(one, 0), "");
  EXPECT_EQ(gpuLabel(two, 1), "GPU 1");
  EXPECT_EQ(gpuLabel(twice, 1), "GPU 1 - A");
  EXPECT_EQ(gpuLabel(two, -1), "GPU ?");
  EXPECT_EQ(gpuPrefix(two, json::object()), "GPU ?: ");
  EXPECT_EQ(gpuPrefix(two, json{{"gpu_index", 1}}), "GPU 1: ");
  EXPECT_EQ(gpuPrefix(one, json{{"gpu_index", 0}}), "");
}

TEST(PdfReportData, FormatsAndTitles) {
  EXPECT_EQ(trFormat2("%.0f of %.0f", 3, 4), "3 of 4");
  EXPECT_EQ(trFormat3("pdf.tests.vram_cov", 12, 16, 75), "12.0 of 16.0 GiB tested (75%)");
  EXPECT_EQ(sectionTitle("fault_map"), "Where the fault is");
  EXPECT_EQ(sectionTitle("misc"), "misc");
}

TEST(PdfReportData, ReferenceRowByHexadecimalDeviceId) {
  ReferenceData data;
  EXPECT_FALSE(referenceRowFor(data, json{{"pci_device_id", "0x268410DE"}}).has_value());
  ReferenceGpu row;
  row.device_ids = {0x2684};
  row.arch = "Ada";
  row.mem_gb = 24;
  data.gpus.push_back(row);
  const auto found = referenceRowFor(data, json{{"pci_device_id", "0x268410DE"}, {"vram_bytes", 25769803776u}});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->mem_gb, 24);
  EXPECT_FALSE(referenceRowFor(data, json{{"pci_device_id", "0x111110DE"}}).has_value());
}

}  // namespace
}  // namespace xk::pdf_report_data_test
