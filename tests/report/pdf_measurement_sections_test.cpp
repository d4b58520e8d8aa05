// "Measured throughput", "What the artifact scan covered" and "Fabric", read back through
// pdftotext.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "report/pdf_report.h"
#include "tests/report/pdf_text.h"

namespace xk::pdf_measurement_sections_test {
namespace {

using nlohmann::json;

// The text between a heading and the next of the given ends.
std::string between(const json& doc, const std::string& heading, std::vector<std::string> ends = {}) {
  ends.push_back("System ");
  ends.push_back("Chip ");
  return test::sectionOf(test::reportText(doc), heading, ends);
}

json step(const char* name, json entries) { return {{"module", name}, {"per_gpu", entries}}; }

TEST(PdfThroughputSection, RatesAgainstTheDatasheetAndTheHostLink) {
  const json perf = {{"gpu_index", 0},
                     {"metrics",
                      {{"gemm_tflops_best_of_fp64", 1.2},  {"gemm_tflops_best_of_fp32", 80.1}, {"gemm_tflops_best_of_tf32", 82},
                       {"gemm_tflops_best_of_bf16", 160},  {"gemm_tflops_best_of_fp16", 165},  {"gemm_tflops_best_of_fp8", 330},
                       {"gemm_tops_best_of_int8", 660.5},  {"vram_read_gbps_best_of", 936}}}};
  const json bandwidth = {{"gpu_index", 0},
                          {"metrics", {{"host_to_device_gbps_median", 25.04}, {"pcie_link_gen_code", 4}}}};
  const json doc = {{"schema_version", "1.66"},
                    {"gpus", {{{"index", 0}, {"pci_device_id", "0x268410DE"}, {"arch", "Ada"}, {"vendor", "NVIDIA"}}}},
                    {"modules", {step("perf", {perf}), step("bandwidth", {bandwidth})}}};
  EXPECT_EQ(between(doc, "Measured throughput", {"What the precisions mean"}),
            "Measured throughput FP64 matrix math 1.2 TFLOP/s FP32 matrix math 80.1 TFLOP/s TF32 matrix math 82.0 "
            "TFLOP/s BF16 matrix math 160.0 TFLOP/s FP16 matrix math 165.0 TFLOP/s FP8 matrix math 330.0 TFLOP/s INT8 "
            "matrix math 660.5 TOPS Memory read bandwidth 936 GB/s 93% of the datasheet peak how fast the card reads its "
            "own VRAM PCIe transfer (host to card) 25.0 GB/s link: gen 4 "
            "How these numbers compare with other cards of this model is shown in the online report, once enough cards "
            "of the model are on record.");
  const std::string glossary = between(doc, "What the precisions mean");
  for (const char* tip : {"FP64 - 64-bit", "FP32 - standard", "TF32 - NVIDIA", "BF16 - 16-bit", "FP16 - 16-bit", "FP8 - 8-bit", "INT8 - 8-bit"}) {
    EXPECT_NE(glossary.find(tip), std::string::npos) << tip << "\n" << glossary;
  }
}

// The share of the datasheet's peak and what the memory figure means are two notes on two lines,
// never run together on one.
TEST(PdfThroughputSection, TheDatasheetShareAndTheMeaningAreTwoNotes) {
  const json perf = {{"gpu_index", 0}, {"metrics", {{"vram_read_gbps_best_of", 936}}}};
  json doc = {{"schema_version", "1.66"},
              {"gpus", {{{"index", 0}, {"pci_device_id", "0x268410DE"}, {"arch", "Ada"}, {"vendor", "NVIDIA"}}}},
              {"modules", {step("perf", {perf})}}};
  auto lineWith = [](const json& d, const std::string& words) {
    auto pdf = test::renderReport(d);
    if (!pdf.ok()) return std::string("(no report)");
    std::stringstream text(test::pdfText(pdf.value()));
    for (std::string line; std::getline(text, line);) {
      if (line.find(words) != std::string::npos) return line;
    }
    return std::string();
  };
  const std::string share = lineWith(doc, "93% of the datasheet peak");
  EXPECT_NE(share.find("Memory read bandwidth"), std::string::npos) << share;
  EXPECT_EQ(share.find("how fast"), std::string::npos) << share;
  EXPECT_NE(lineWith(doc, "how fast the card reads its own VRAM"), "");
  doc["gpus"][0].erase("pci_device_id");  // no datasheet row: the meaning alone, beside the value
  doc["gpus"][0].erase("arch");
  EXPECT_NE(lineWith(doc, "how fast the card reads its own VRAM").find("Memory read bandwidth"), std::string::npos);
}

TEST(PdfThroughputSection, HostLinkRowsByTopology) {
  struct Case {
    json gpu, metrics;
    std::string text;
  } cases[] = {
      {{{"vendor", "NVIDIA"}, {"memory_topology", "unified"}, {"compute_capability", "12.1"}},
       {{"host_to_device_gbps_median", 400}},
       "Measured throughput NVLink-C2C (host to card) 400.0 GB/s"},
      {{{"vendor", "NVIDIA"}, {"memory_topology", "unified"}, {"compute_capability", "11.0"}},
       {{"host_to_device_gbps_median", 400}},
       ""},
      {{{"vendor", "NVIDIA"}, {"memory_topology", "unified"}, {"compute_capability", "11.0"}},
       {{"host_to_device_gbps_median", 400}, {"pcie_link_gen_code", 5}, {"pcie_link_width_count", 16}},
       "Measured throughput PCIe transfer (host to card) 400.0 GB/s link: gen 5 x16"},
  };
  for (const auto& c : cases) {
    json gpu = c.gpu;
    gpu["index"] = 0;
    const json doc = {{"schema_version", "1.66"}, {"gpus", {gpu}}, {"modules", {step("bandwidth", {{{"gpu_index", 0}, {"metrics", c.metrics}}})}}};
    const std::string text = between(doc, "Measured throughput", {" How these numbers"});
    EXPECT_EQ(text, c.text) << c.gpu.dump();
  }
}

// The copy step's every measured direction is on the sheet, not only the host-to-card rate.
TEST(PdfThroughputSection, EveryCopyDirectionTheStepMeasured) {
  const json metrics = {{"host_to_device_gbps_median", 25.04},
                        {"pcie_link_gen_code", 4},
                        {"device_to_host_gbps_median", 26.31},
                        {"device_to_device_gbps_median", 812.5}};
  const json doc = {{"schema_version", "1.66"},
                    {"gpus", {{{"index", 0}, {"vendor", "NVIDIA"}}}},
                    {"modules", {step("bandwidth", {{{"gpu_index", 0}, {"metrics", metrics}}})}}};
  EXPECT_EQ(between(doc, "Measured throughput", {" How these numbers"}),
            "Measured throughput PCIe transfer (host to card) 25.0 GB/s link: gen 4 Copy, card to host 26.3 GB/s "
            "Copy within the card memory 812.5 GB/s");
}

TEST(PdfGfxScanSection, SentenceAndRowsOfACardThatRendered) {
  const json metrics = {{"graphics_verify_frames_count", 200}, {"graphics_verify_msaa_samples_count", 4},
                        {"graphics_verify_anisotropic_flag", 1}, {"graphics_verify_bc_flag", 1},
                        {"graphics_verify_compute_flag", 1},    {"graphics_verify_tiles_count", 16},
                        {"graphics_verify_mismatches_count", 3}, {"graphics_verify_bad_tile_x_code", 0},
                        {"graphics_verify_bad_tile_y_code", 0}};
  const json doc = {{"schema_version", "1.66"}, {"modules", {step("gfx-verify", {{{"gpu_index", 0}, {"metrics", metrics}}, {{"gpu_index", 1}, {"metrics", {{"graphics_verify_frames_count", 0}}}}})}}};
  const std::string text = between(doc, "What the artifact scan covered");
  EXPECT_EQ(text.rfind(
                "What the artifact scan covered Rendered the same 3D frame 200 times and required the result to repeat "
                "exactly: geometry, rasterization, depth, textures and lighting, 4x multisampling with resolve, "
                "anisotropic texture filtering, compressed textures, and a compute post-process whose result is "
                "checked as well as the picture, and 16 copies of the image drawn at different places on the target "
                "and held to each other, which is what can catch a fault that repeats identically on every frame "
                "Frames that did not repeat 3 of 200 -- recorded in full",
                0),
            0u)
      << text;
  EXPECT_NE(text.find("Disagreeing screen region x 0, y 0 on the render target (not a position on the chip)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("GPU 1"), std::string::npos);
}

TEST(PdfFabricSection, RatesFailuresAndRecoveries) {
  const json interconnect = step("interconnect",
                                 {{{"gpu_index", 0},
                                   {"metrics",
                                    {{"p2p_gbps_median_2", 50.4}, {"p2p_gbps_median_10", {{"v", 0}}},
                                     {"p2p_peers_failed_count", 1}, {"nvlink_links_with_faults_count", 2}}}},
                                  {{"metrics", {{"p2p_peers_over_budget_count", 3}, {"nvlink_links_with_faults_count", 1}}}}});
  const json nccl = step("nccl", {{{"gpu_index", 0}, {"metrics", {{"nvlink_fault_delta_count", 4}}}}});
  const json doc = {{"schema_version", "1.66"}, {"modules", {interconnect, nccl}}};
  EXPECT_EQ(between(doc, "Fabric - GPU-to-GPU bandwidth"),
            "Fabric - GPU-to-GPU bandwidth GPU0 -> GPU10 0 GB/s GPU0 -> GPU2 50 GB/s GPU 0: 1 link(s) to other cards "
            "could not be measured: the driver's peer-path query or peer access failed, or the timed copy did. That is "
            "not a missing path; it may be a broken one. 3 link(s) to other cards were not timed: the step's time budget "
            "ran out first. That says nothing about their speed. GPU 0: 4 link recovery event(s) during this run -- a "
            "link dropped and had to retrain under the load. Re-seat this card's NVLink cable or module and re-run. 1 "
            "link(s) have retrained at some point in their life -- this is the driver's lifetime counter, not something "
            "seen during this run. Worth watching across runs; not, on its own, a reason to re-seat anything. "
            "Peer-to-peer copy bandwidth between the cards in this box; NVLink where the parts have it, PCIe otherwise.");
  EXPECT_EQ(between({{"schema_version", "1.66"}, {"modules", {nccl}}}, "Fabric - GPU-to-GPU bandwidth"),
            "Fabric - GPU-to-GPU bandwidth GPU 0: 4 link recovery event(s) during this run -- a link dropped and had to "
            "retrain under the load. Re-seat this card's NVLink cable or module and re-run.");
}

}  // namespace
}  // namespace xk::pdf_measurement_sections_test
