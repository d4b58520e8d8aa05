// "Measured throughput": per card, matrix-multiply rates per precision, memory read bandwidth
// against the datasheet, and the host-to-card rate with its link; then the corpus pointer. And
// "What the artifact scan covered": per card, what the graphics determinism scan rendered and what
// it found.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/device_props.h"
#include "core/metric_value.h"
#include "core/texts.h"
#include "core/vendor.h"
#include "judge/run/run_readers.h"
#include "modules/module_registry.h"
#include "report/pdf_report_data.h"
#include "report/pdf_sections.h"

namespace xk {

using nlohmann::json;

// Cards that appear in at least one of the named steps, each once and in ascending order. An entry
// without an index is filed under -1, the same fallback moduleEntryForGpu uses, so the two
// functions still find each other's entries.
std::set<int32_t> gpuIndicesOfModules(const json& doc, const std::vector<std::string>& steps) {
  std::set<int32_t> indices;
  for (const json& step : arrayMember(doc, "modules")) {
    const std::string name = jsonStringOr(step, "module", "");
    if (std::find(steps.begin(), steps.end(), name) == steps.end()) continue;
    for (const json& entry : arrayMember(step, "per_gpu")) {
      if (entry.is_object()) indices.insert(jsonIntOr(entry, "gpu_index", -1));
    }
  }
  return indices;
}

// Returns the first matching entry by reference, so doc must outlive its use. With no match the
// result is a JSON null, which lets callers look up metrics without testing for a missing step
// first.
const json& moduleEntryForGpu(const json& doc, const std::string& step_name, int32_t index) {
  // Static, because the function returns a reference to it.
  static const json kNone;
  for (const json& step : arrayMember(doc, "modules")) {
    if (jsonStringOr(step, "module", "") != step_name) continue;
    for (const json& entry : arrayMember(step, "per_gpu")) {
      if (entry.is_object() && jsonIntOr(entry, "gpu_index", -1) == index) return entry;
    }
  }
  return kNone;
}

namespace {

// The text behind key is used as a printf format and must take exactly one string. The result is
// cut at 63 bytes.
std::string fillName(const char* key, const char* name) {
  char text[64];
  std::snprintf(text, sizeof text, tr(key), name);
  return text;
}

// The host link is the chip-to-chip NVLink-C2C on an NVIDIA card whose memory is coherent with
// the host's, or unified on compute capability 12 and later.
bool hostLinkIsC2c(const json& gpu) {
  // atoi stops at the dot, so "12.1" gives 12; an empty string gives 0, which fails the test for
  // 12 and later.
  const int major = std::atoi(jsonStringOr(gpu, "compute_capability", "").c_str());
  const MemoryTopology topology = parseMemoryTopology(jsonStringOr(gpu, "memory_topology", ""));
  return parseVendor(jsonStringOr(gpu, "vendor", "")) == Vendor::NVIDIA &&
         (topology == MemoryTopology::coherent || (topology == MemoryTopology::unified && major >= 12));
}

}  // namespace

void throughputSection(ReportContext& context) {
  PdfLayout& layout = context.layout;
  const json& doc = context.run_document;
  layout.setHeading(sectionTitle("throughput"));
  static const std::pair<const char*, const char*> kPrecisions[] = {
      {"fp64", "FP64"}, {"fp32", "FP32"}, {"tf32", "TF32"}, {"bf16", "BF16"}, {"fp16", "FP16"}, {"fp8", "FP8"}};
  // The union of both steps: a card that ran just one of them gets the null entry for the other,
  // and the rows of that step drop out.
  for (int32_t index : gpuIndicesOfModules(doc, {stepName(StepId::perf), stepName(StepId::bandwidth)})) {
    const json& perf = moduleEntryForGpu(doc, stepName(StepId::perf), index);
    const json& bandwidth = moduleEntryForGpu(doc, stepName(StepId::bandwidth), index);
    std::string card_heading = gpuLabel(doc, index);
    // The card's heading is drawn with its first row and then cleared, so it appears once, and a
    // card with no measured figure leaves no bare heading behind.
    auto row = [&](const std::string& label, const std::string& value, const std::string& note) {
      if (!card_heading.empty()) layout.subHeading(card_heading, 9.5);
      card_heading.clear();
      layout.labelValue(label, value, note);
    };
    // Collects the precisions printed for any card in the shared context, without duplicates and
    // in the order they first appeared.
    auto shown = [&](const char* key) {
      auto& list = context.shown_precisions;
      if (std::find(list.begin(), list.end(), key) == list.end()) list.emplace_back(key);
    };
    double v = 0;
    for (const auto& [key, name] : kPrecisions) {
      // The key completes the metric name, as in "gemm_tflops_best_of_fp64"; a precision that was
      // not measured has no row.
      if (!metricsValue(perf, ("gemm_tflops_best_of_" + std::string(key)).c_str(), v)) continue;
      row(fillName("pdf.speed.gemm", name), trFormat("pdf.unit.tflops", v), "");
      shown(key);
    }
    // INT8 stands outside the table because its metric name and its unit differ: TOPS, not TFLOPS.
    if (metricsValue(perf, "gemm_tops_best_of_int8", v)) {
      row(fillName("pdf.speed.gemm", "INT8"), trFormat("pdf.unit.tops", v), "");
      shown("int8");
    }
    const json& gpu = gpuByIndex(doc, index);
    if (metricsValue(perf, "vram_read_gbps_best_of", v)) {
      // The share of the datasheet's peak and what the figure means are two notes, each a line.
      const std::string meaning = tr("pdf.speed.membw_note");
      const auto reference = referenceRowFor(context.reference, gpu);
      // The share needs a reference row, a bandwidth in it and a positive figure to divide by: 900
      // measured against 1000 gives 90 percent. Otherwise the explanation of the figure takes the
      // note's place on the same row.
      if (reference && reference->bw_gbps && *reference->bw_gbps > 0) {
        row(tr("pdf.speed.membw"), trFormat("pdf.unit.gbps0", v), trFormat("pdf.speed.of_spec", v * 100 / *reference->bw_gbps));
        layout.labelValue("", "", meaning);
      } else {
        row(tr("pdf.speed.membw"), trFormat("pdf.unit.gbps0", v), meaning);
      }
    }
    double host = 0, gen = 0, width = 0;
    const bool has_host = metricsValue(bandwidth, "host_to_device_gbps_median", host);
    // The chip-to-chip link is tested first, so such a card gets no PCIe row even when a PCIe
    // generation was recorded. The PCIe row needs the generation, while the link width is optional
    // and only changes the note.
    if (hostLinkIsC2c(gpu) && has_host) {
      const char* format = tr("pdf.speed.host_link");
      // The first call only measures: snprintf with no buffer returns the length without the
      // terminator. The string then gets one byte more for that terminator and is trimmed back
      // afterwards. If measuring fails, the label stays the bare format text.
      const int n = std::snprintf(nullptr, 0, format, "NVLink-C2C");
      std::string label = format;
      if (n >= 0) {
        label.assign(static_cast<size_t>(n) + 1, '\0');
        std::snprintf(label.data(), label.size(), format, "NVLink-C2C");
        label.resize(static_cast<size_t>(n));
      }
      row(label, trFormat("pdf.unit.gbps1", host), "");
    } else if (has_host && metricsValue(bandwidth, "pcie_link_gen_code", gen)) {
      const std::string note = metricsValue(bandwidth, "pcie_link_width_count", width)
                                   ? trFormat2("pdf.speed.pcie_note", gen, width)
                                   : trFormat("pdf.speed.pcie_note_gen", gen);
      row(tr("pdf.speed.pcie"), trFormat("pdf.unit.gbps1", host), note);
    }
    // The copy step's other directions: what it measured is shown, not only the host-to-card rate.
    if (metricsValue(bandwidth, "device_to_host_gbps_median", v)) row(tr("pdf.speed.d2h"), trFormat("pdf.unit.gbps1", v), "");
    if (metricsValue(bandwidth, "device_to_device_gbps_median", v)) {
      row(tr("pdf.speed.d2d"), trFormat("pdf.unit.gbps1", v), "");
    }
  }
  // A heading still pending means that no card produced a row. It is cleared so that it cannot end
  // up above the next section's content, and the corpus pointer is left out with it.
  if (!layout.pendingHeading.empty()) {
    layout.pendingHeading.clear();
    return;
  }
  layout.paragraph(context.corpus_pointer, 8.5, kContentWidth, kContentLeft, false);
}

// The heading is set only at the first card that rendered frames, so a run without a graphics scan
// leaves no trace of this section. Each card then gets one sentence built from optional parts,
// followed by rows for its findings.
void gfxScanSection(ReportContext& context) {
  PdfLayout& layout = context.layout;
  const json& doc = context.run_document;
  bool first = true;
  for (int32_t index : gpuIndicesOfModules(doc, {stepName(StepId::gfx_verify)})) {
    const json& entry = moduleEntryForGpu(doc, stepName(StepId::gfx_verify), index);
    double frames = 0, v = 0;
    if (!metricsValue(entry, "graphics_verify_frames_count", frames) || frames <= 0) continue;
    // An absent metric reads as 0, which the tests below treat as "not covered".
    auto metric = [&](const char* name) {
      double value = 0;
      metricsValue(entry, name, value);
      return value;
    };
    std::string sentence = trFormat("pdf.gfx.frames", frames);
    // One sample per pixel is plain rendering, so multisampling is mentioned from two samples up.
    if (metric("graphics_verify_msaa_samples_count") > 1) {
      sentence += trFormat("pdf.gfx.msaa", metric("graphics_verify_msaa_samples_count"));
    }
    if (metric("graphics_verify_anisotropic_flag") > 0) sentence += tr("pdf.gfx.aniso");
    if (metric("graphics_verify_bc_flag") > 0) sentence += tr("pdf.gfx.bc");
    if (metric("graphics_verify_shadow_pcf_flag") > 0) sentence += tr("pdf.gfx.pcf");
    if (metric("graphics_verify_compute_flag") > 0) sentence += tr("pdf.gfx.compute");
    // Kept for the row on disagreeing tiles further down, which gives their number out of this
    // total.
    const double tiles = metric("graphics_verify_tiles_count");
    if (tiles > 0) sentence += trFormat("pdf.gfx.tiles", tiles);
    if (first) layout.setHeading(sectionTitle("gfx_scan"));
    first = false;
    if (const std::string label = gpuLabel(doc, index); !label.empty()) layout.subHeading(label, 9.5);
    layout.paragraph(sentence, 9, kContentWidth, kContentLeft, false);
    if (metricsValue(entry, "graphics_verify_mismatches_count", v) && v > 0) {
      layout.labelValue(tr("pdf.gfx.mismatch"), trFormat2("pdf.gfx.mismatch_n", v, frames), "");
    }
    if (metricsValue(entry, "graphics_verify_tiles_disagree_count", v) && v > 0) {
      layout.labelValue(tr("pdf.gfx.tiles_bad"), trFormat2("pdf.gfx.tiles_bad_n", v, tiles), "");
    }
    if (metric("graphics_verify_scene_revision_code") > 0) {
      layout.labelValue(tr("pdf.gfx.scene"), trFormat("pdf.gfx.rev", metric("graphics_verify_scene_revision_code")), "");
    }
    double x = 0, y = 0;
    // Presence is tested here, not a positive value, because tile (0, 0) is a real position. Both
    // coordinates are needed to name the place.
    if (metricsValue(entry, "graphics_verify_bad_tile_x_code", x) && metricsValue(entry, "graphics_verify_bad_tile_y_code", y)) {
      layout.labelValue(tr("pdf.gfx.region"), trFormat2("pdf.gfx.region_at", x, y), "");
    }
  }
}

}  // namespace xk
