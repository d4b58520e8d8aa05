// The language files shipped beside the program, each held to the English table: the same keys,
// every text a valid UTF-8 string with the conversions, placeholders, bold marks and names its
// callers rely on, and the texts that sit in a fixed column no wider than that column.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/resource_files.h"
#include "core/texts.h"
#include "report/console_layout.h"
#include "report/pdf/bidi_text.h"
#include "report/pdf/pdf_document.h"

namespace xk::i18n_files_test {
namespace {

// Every code the usage text offers besides English.
const char* const kCodes[] = {"ru", "zh", "pt", "es", "hy", "vi", "ar"};

std::string languageFile(const std::string& code) {
  return std::string(XK_SOURCE_DIR) + "/resources/i18n/" + code + ".json";
}

// Strict UTF-8: no stray continuation byte, no overlong form, no surrogate, nothing past U+10FFFF.
bool validUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0, least = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 1, cp = b & 0x1F, least = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2, cp = b & 0x0F, least = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3, cp = b & 0x07, least = 0x10000;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Each printf conversion as written ("%.1f", "%02d", "%+.0f"), in order; "%%" is not one. Stricter
// than what the loader holds a translation to: the precision and flags are the table's number
// format and stay as the English text has them.
std::vector<std::string> conversionSpecs(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 1 < text.size() && text[i + 1] == '%') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() && std::strchr("-+ #0'123456789.*hlLqjzt", text[j]) != nullptr) ++j;
    out.push_back(text.substr(i, j - i + 1));
    i = j;
  }
  return out;
}

// The {name} placeholders of a template, sorted: a translation may reorder them.
std::vector<std::string> placeholders(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = text.find('{'); i != std::string::npos; i = text.find('{', i + 1)) {
    size_t j = i + 1;
    while (j < text.size() && ((text[j] >= 'a' && text[j] <= 'z') || (text[j] >= '0' && text[j] <= '9') || text[j] == '_')) ++j;
    if (j > i + 1 && j < text.size() && text[j] == '}') out.push_back(text.substr(i + 1, j - i - 1));
  }
  std::sort(out.begin(), out.end());
  return out;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t i = text.find(what); i != std::string::npos; i = text.find(what, i + what.size())) ++n;
  return n;
}

// The environment variable names ("XK_LANG") a text mentions.
std::vector<std::string> variableNames(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = text.find("XK_"); i != std::string::npos; i = text.find("XK_", i + 3)) {
    size_t j = i + 3;
    while (j < text.size() && ((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= '0' && text[j] <= '9') || text[j] == '_')) ++j;
    out.push_back(text.substr(i, j - i));
  }
  return out;
}

// What is wrong with a translation of one English text; empty when nothing is.
std::string translationProblem(const std::string& english, const std::string& translated) {
  if (!validUtf8(translated)) return "not valid UTF-8";
  // A joiner of blanks may be empty in a script that writes no spaces between words.
  if (translated.empty() && english.find_first_not_of(' ') != std::string::npos) return "empty";
  if (printfConversions(english) != printfConversions(translated) || conversionSpecs(english) != conversionSpecs(translated)) {
    return "printf conversions differ";
  }
  if (placeholders(english) != placeholders(translated)) return "{placeholders} differ";
  for (const char* mark : {"<b>", "</b>"}) {
    if (occurrences(english, mark) != occurrences(translated, mark)) return std::string("count of ") + mark + " differs";
  }
  for (const char* name : {"Quenvale", "quenvale"}) {
    if (occurrences(translated, name) < occurrences(english, name)) return std::string("\"") + name + "\" dropped";
  }
  for (const std::string& name : variableNames(english)) {
    if (occurrences(translated, name) < occurrences(english, name)) return name + " dropped";
  }
  const std::string nbsp = "\xC2\xA0";
  if (occurrences(english, nbsp) > 0 && occurrences(translated, nbsp) == 0) return "no-break space before the unit dropped";
  return {};
}

TEST(LanguageFileRules, RefusesEachBrokenTranslation) {
  struct Case {
    const char* english;
    const char* translated;
    const char* problem;  // "" when the translation is sound
  } cases[] = {
      {"%d test(s) did not run: %s.", "%d тест(ов) не запущено: %s.", ""},
      {"%.0f%% of memory", "%.0f%% памяти", ""},
      {"Done", "Готово (100%%)", ""},  // a literal percent is not a conversion
      {"Done", "Готово %s", "printf conversions differ"},  // a conversion the English lacks
      {"%s on %d", "%d на %s", "printf conversions differ"},
      {"%.1f GB/s", "%.0f ГБ/с", "printf conversions differ"},
      {"{n} cards by {vendor}", "{vendor}: {n} карт", ""},
      {"{n} cards", "{count} карт", "{placeholders} differ"},
      {"Results <b>stay here</b>", "Результаты <b>остаются здесь", "count of </b> differs"},
      {"Send it to the Quenvale developers", "Отправьте разработчикам", "\"Quenvale\" dropped"},
      {"Run quenvale again", "Запустите программу снова", "\"quenvale\" dropped"},
      {"Set XK_LANG or XK_DATA_DIR", "Задайте XK_LANG", "XK_DATA_DIR dropped"},
      {"{n}\xC2\xA0W", "{n} Вт", "no-break space before the unit dropped"},
      {"Stop", "\xD0\x9F\xD1", "not valid UTF-8"},
      {"Stop", "\xC0\xAF", "not valid UTF-8"},  // overlong
      {"Stop", "", "empty"},
      {" ", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(translationProblem(c.english, c.translated), c.problem) << c.translated;
}

// Widths of texts as the program lays them out.
enum class Measure {
  console,  // display columns of the console (a wide character counts 2)
  pdf,      // points in the report's fonts
  gui,      // pixels in the desktop's button face
};

enum class Span { whole, eachWord };

// Texts that sit in a column of fixed width: the keys' texts added up (without bold marks and
// printf conversions) must not pass the budget. Budgets come from the layouts that hold them.
struct Bound {
  std::vector<const char*> keys;
  Measure measure;
  double size, tracking;
  Span span;
  double budget;
  const char* column;
};

const Bound kBounds[] = {
    {{"cli.mark.pass"}, Measure::console, 0, 0, Span::whole, 4, "status tag of the result screen and the test table"},
    {{"cli.mark.warn"}, Measure::console, 0, 0, Span::whole, 4, "status tag of the result screen and the test table"},
    {{"cli.mark.fail"}, Measure::console, 0, 0, Span::whole, 4, "status tag of the result screen and the test table"},
    {{"cli.mark.na"}, Measure::console, 0, 0, Span::whole, 4, "status tag of the result screen and the test table"},
    {{"cli.result.title"}, Measure::console, 0, 0, Span::whole, 7, "title in the result screen's 47-column frame"},
    // The outcome column of the report's card table is 169 pt; a word is never broken.
    {{"tldr.word.anomaly"}, Measure::pdf, 9.5, 0, Span::eachWord, 150, "outcome column of the card table"},
    {{"tldr.word.certified"}, Measure::pdf, 9.5, 0, Span::eachWord, 150, "outcome column of the card table"},
    {{"tldr.word.fault"}, Measure::pdf, 9.5, 0, Span::eachWord, 150, "outcome column of the card table"},
    {{"tldr.word.in_progress"}, Measure::pdf, 9.5, 0, Span::eachWord, 150, "outcome column of the card table"},
    {{"tldr.word.incomplete"}, Measure::pdf, 9.5, 0, Span::eachWord, 150, "outcome column of the card table"},
    {{"tldr.word.inventory"}, Measure::pdf, 9.5, 0, Span::eachWord, 150, "outcome column of the card table"},
    {{"tldr.word.measurement"}, Measure::pdf, 9.5, 0, Span::eachWord, 150, "outcome column of the card table"},
    {{"tldr.word.no_faults_found"}, Measure::pdf, 9.5, 0, Span::eachWord, 150, "outcome column of the card table"},
    {{"tldr.word.not_tested"}, Measure::pdf, 9.5, 0, Span::eachWord, 150, "outcome column of the card table"},
    {{"pdf.sys.gpu"}, Measure::pdf, 8, 0, Span::whole, 40, "first column of the card table"},
    {{"pdf.head.model"}, Measure::pdf, 8, 0, Span::eachWord, 150, "model column of the card table"},
    {{"pdf.head.bus"}, Measure::pdf, 8, 0, Span::eachWord, 98, "bus column of the card table"},
    {{"pdf.head.outcome"}, Measure::pdf, 8, 0, Span::eachWord, 169, "outcome column of the card table"},
    {{"pdf.subtitle"}, Measure::pdf, 9.5, 0, Span::whole, 320, "subtitle line with the die and serial after it"},
    {{"pdf.disposition", "pdf.disp.repairable"}, Measure::pdf, 11, 0, Span::whole, 355, "disposition row"},
    {{"pdf.disposition", "pdf.disp.non-repairable"}, Measure::pdf, 11, 0, Span::whole, 355, "disposition row"},
    {{"pdf.disposition", "pdf.disp.no-fault"}, Measure::pdf, 11, 0, Span::whole, 355, "disposition row"},
    {{"pdf.disposition", "pdf.disp.inconclusive"}, Measure::pdf, 11, 0, Span::whole, 355, "disposition row"},
    // At the narrowest window (1120 px) the run and storage buttons leave the card picker 300 px.
    {{"picker.start"}, Measure::gui, 14, 0.04, Span::whole, 140, "run button of the top bar"},
    {{"gui.top.stop"}, Measure::gui, 14, 0.04, Span::whole, 140, "run button of the top bar"},
    {{"picker.stopping"}, Measure::gui, 14, 0.04, Span::whole, 140, "run button of the top bar"},
    {{"gui.top.new_check"}, Measure::gui, 14, 0.04, Span::whole, 140, "run button of the top bar"},
    {{"gui.top.results_local"}, Measure::gui, 12, 0, Span::whole, 280, "storage button of the top bar"},
    {{"gui.top.results_sent"}, Measure::gui, 12, 0, Span::whole, 180, "storage button of the top bar, with the host"},
    // A 600 px dialog's footer holds its buttons side by side.
    {{"update.skip", "update.later", "update.download"}, Measure::gui, 14, 0.04, Span::whole, 320, "update dialog's footer"},
    {{"mark.clear", "picker.cancel", "custom.save"}, Measure::gui, 14, 0.04, Span::whole, 320, "label dialog's footer"},
    {{"custom.cancel", "custom.save"}, Measure::gui, 14, 0.04, Span::whole, 320, "recipe dialog's footer"},
    {{"dialog.close"}, Measure::gui, 14, 0.04, Span::whole, 200, "dialog's footer"},
    {{"gui.nogpu.again", "gui.nogpu.copy"}, Measure::gui, 14, 0.04, Span::whole, 400, "no-card window's buttons"},
    {{"gui.nogpu.again", "gui.nogpu.copied"}, Measure::gui, 14, 0.04, Span::whole, 400, "no-card window's buttons"},
    // The hand-off card is the 416 px side column of the result view.
    {{"gui.hand.open_page"}, Measure::gui, 14, 0.04, Span::whole, 290, "hand-off card's main button"},
    {{"gui.hand.open_pdf"}, Measure::gui, 14, 0.04, Span::whole, 290, "hand-off card's main button"},
    {{"gui.hand.copy_link"}, Measure::gui, 14, 0, Span::whole, 220, "hand-off card's menu row"},
    {{"gui.hand.open_pdf"}, Measure::gui, 14, 0, Span::whole, 220, "hand-off card's menu row"},
    {{"gui.hand.show_qr"}, Measure::gui, 14, 0, Span::whole, 220, "hand-off card's menu row"},
    {{"gui.hand.show_folder"}, Measure::gui, 14, 0, Span::whole, 220, "hand-off card's menu row"},
};

// The label columns of the check reports: a label wider than its column pushes its value out of line.
struct LabelColumn {
  const char* key;
  int32_t columns;
};

const LabelColumn kReportLabels[] = {
    {"check.note", 13},
    {"check.p2p.peers", 13},
    {"check.p2p.not_timed", 13},
    {"check.p2p.not_measured", 13},
    {"check.p2p.round_trips", 13},
    {"check.nvlink.faults", 13},
    {"check.p2p.links", 13},
    {"check.p2p.on_device", 13},
    {"check.nccl.sustained_label", 13},
    {"check.vram.tested", 13},
    {"check.vram.mismatches", 13},
    {"check.vram.march", 13},
    {"check.vram.retention", 13},
    {"check.vram.soak", 13},
    {"check.vram.bad_words", 13},
    {"check.codec.round_trips", 13},
    {"check.codec.mean_error", 13},
    {"check.codec.decoder", 13},
    {"check.codec.round_trip", 13},
    {"check.sm.miscompute", 13},
    {"check.silicon.units", 13},
    {"check.silicon.clock_fp64", 13},
    {"check.silicon.clock_fp32", 13},
    {"check.silicon.windows", 13},
    {"check.silicon.caches", 13},
    {"check.sparse.mma", 13},
    {"check.sparse.first_answer", 13},
    {"check.gemm.fidelity", 13},
    {"check.perf.mem_read", 8},
    {"check.perf.clock", 8},
    {"check.perf.power", 8},
    {"check.unit.gbps", 8},
    {"check.sm.covered", 13},
    {"check.soak.ran", 13},
    {"check.soak.compute_load", 13},
    {"check.soak.copy_load", 13},
    {"check.soak.fp32_burn", 13},
    {"check.soak.tensor_burn", 13},
    {"check.soak.rt_load", 13},
    {"check.soak.gfx_load", 13},
    {"check.soak.peak_power", 13},
    {"check.soak.peak_temp", 13},
    {"check.soak.hotspot", 13},
    {"check.soak.vram_temp", 13},
    {"check.soak.fan", 13},
    {"check.soak.gpu_util", 13},
    {"check.soak.verify", 13},
    {"check.soak.hot_verify", 13},
    {"check.soak.hot_fp16", 13},
    {"check.sm.miscomputing", 16},
    {"check.bandwidth.host_to_device", 26},
    {"check.bandwidth.device_to_host", 26},
    {"check.bandwidth.on_device", 26},
    {"check.bandwidth.round_trip", 26},
};

std::string fontBytes(const std::string& file, const std::string& system_path) {
  std::string bytes = readWholeFile(std::string(XK_SOURCE_DIR) + "/resources/fonts/" + file);
  return bytes.empty() ? readWholeFile(system_path) : bytes;
}

// The fonts in the order the program falls back through them: the report's DejaVu Sans and the
// CJK fallback; for the desktop the button face first.
std::unique_ptr<PdfDocument> measuringDocument(Measure measure) {
  const std::string dejavu = fontBytes("DejaVuSans.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  const std::string cjk = fontBytes("NotoSansSC-xk.ttf", "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf");
  const std::string mono = fontBytes("JetBrainsMono-Medium.ttf",
                                     "/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Medium.ttf");
  Result<PdfDocument> doc = PdfDocument::create(measure == Measure::gui ? mono : dejavu);
  if (!doc.ok()) {
    ADD_FAILURE() << "the fonts the layouts are measured with are missing";
    return nullptr;
  }
  auto out = std::make_unique<PdfDocument>(std::move(*doc));
  if (measure == Measure::gui) out->addFont(dejavu);
  out->addFont(cjk);
  return out;
}

std::string withoutMarks(std::string text) {
  for (const char* mark : {"<b>", "</b>", "%s"}) {
    for (size_t i = text.find(mark); i != std::string::npos; i = text.find(mark)) text.erase(i, std::string(mark).size());
  }
  return text;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

const PdfDocument* fontsOf(Measure measure) {
  static const std::unique_ptr<PdfDocument> pdf = measuringDocument(Measure::pdf);
  static const std::unique_ptr<PdfDocument> gui = measuringDocument(Measure::gui);
  return measure == Measure::pdf ? pdf.get() : gui.get();
}

double widthOf(const std::string& text, Measure measure, double size, double tracking) {
  if (measure == Measure::console) return displayWidth(text);
  const PdfDocument* doc = fontsOf(measure);
  if (doc == nullptr) return 0;
  const double characters = static_cast<double>(decodeUtf8(text).size());
  return doc->textWidth(size, text) + characters * size * tracking;
}

// The widest measure of the bound over a table's texts.
double boundWidth(const Bound& bound, const std::map<std::string, std::string>& table) {
  double total = 0;
  for (const char* key : bound.keys) {
    auto it = table.find(key);
    if (it == table.end()) continue;
    const std::string text = withoutMarks(it->second);
    if (bound.span == Span::whole) {
      total += widthOf(text, bound.measure, bound.size, bound.tracking);
      continue;
    }
    double widest = 0;
    for (const std::string& word : words(text)) widest = std::max(widest, widthOf(word, bound.measure, bound.size, 0));
    total += widest;
  }
  return total;
}

std::string keysOf(const Bound& bound) {
  std::string out;
  for (const char* key : bound.keys) out += (out.empty() ? "" : " + ") + std::string(key);
  return out;
}

TEST(LanguageFileBounds, EnglishFitsItsOwnColumns) {
  for (const Bound& bound : kBounds) {
    for (const char* key : bound.keys) ASSERT_EQ(englishTexts().count(key), 1u) << key;
    EXPECT_LE(boundWidth(bound, englishTexts()), bound.budget) << keysOf(bound) << " in the " << bound.column;
  }
  for (const LabelColumn& label : kReportLabels) {
    ASSERT_EQ(englishTexts().count(label.key), 1u) << label.key;
    EXPECT_LE(displayWidth(englishTexts().at(label.key)), label.columns) << label.key;
  }
}

class LanguageFile : public testing::TestWithParam<const char*> {};

TEST_P(LanguageFile, HoldsEveryEnglishKeyAndItsConventions) {
  const std::string code = GetParam();
  const std::string bytes = readWholeFile(languageFile(code));
  ASSERT_FALSE(bytes.empty()) << "no " << code << ".json: every code the usage text offers ships its table";
  ASSERT_TRUE(validUtf8(bytes)) << code << ".json is not valid UTF-8";
  const nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << code << ".json is not one JSON object";

  std::map<std::string, std::string> table;
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_string()) {
      ADD_FAILURE() << code << ": " << key << " is not a text";
      continue;
    }
    table[key] = value.get<std::string>();
    if (englishTexts().count(key) == 0) ADD_FAILURE() << code << ": " << key << " is not a key of the English table";
  }
  for (const auto& [key, english] : englishTexts()) {
    auto it = table.find(key);
    if (it == table.end()) {
      ADD_FAILURE() << code << ": " << key << " is missing";
      continue;
    }
    const std::string problem = translationProblem(english, it->second);
    EXPECT_EQ(problem, "") << code << ": " << key << ": \"" << it->second << "\"";
  }
  // The report draws every character from its fonts, Arabic as the presentation forms it is
  // shaped into; one that none of them holds would print as "?".
  const PdfDocument* report = fontsOf(Measure::pdf);
  ASSERT_NE(report, nullptr);
  std::set<uint32_t> unprintable;
  for (const auto& [key, text] : table) {
    for (uint32_t cp : decodeUtf8(visualOrder(text))) {
      if (cp >= 0x20 && report->fonts[report->glyphFor(cp).font].glyphOf(cp) == 0) unprintable.insert(cp);
    }
  }
  std::string listed;
  for (uint32_t cp : unprintable) {
    char name[16];
    std::snprintf(name, sizeof name, " U+%04X", static_cast<unsigned>(cp));
    listed += name;
  }
  EXPECT_TRUE(unprintable.empty()) << code << ": no glyph in the report's fonts for" << listed;
  for (const Bound& bound : kBounds) {
    EXPECT_LE(boundWidth(bound, table), bound.budget) << code << ": " << keysOf(bound) << " too wide for the "
                                                      << bound.column;
  }
  for (const LabelColumn& label : kReportLabels) {
    EXPECT_LE(displayWidth(table[label.key]), label.columns) << code << ": " << label.key << " too wide for its column";
  }
}

INSTANTIATE_TEST_SUITE_P(Shipped, LanguageFile, testing::ValuesIn(kCodes),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace xk::i18n_files_test
