/*
 * Shows whether results are sent to a server or kept on this machine, and stores the choice.
 * openSettingsDialog gathers the current state, buildSettingsModel turns it into texts and flags,
 * and settingsDialogSpec lays these out as blocks. Selecting a row passes its block index to
 * settingsChoice, which writes the setting to the data directory.
 */
#include "gui/dialogs/settings_dialog.h"

#include "core/local_store.h"
#include "core/texts.h"
#include "gui/shell/gui_controller.h"

#include <cstdio>

namespace xk::gui {
namespace {

// Index of the keep row among the blocks of settingsDialogSpec: the heading is 0, the send row 1.
// A block inserted before it must move this number.
constexpr size_t kKeepRow = 2;

std::string formatHost(const std::string& host) {
  const char* format = tr("gui.set.send");
  // The first call only measures; the second writes into a string with one extra byte for the
  // terminator, which the last resize drops.
  const int n = std::snprintf(nullptr, 0, format, host.c_str());
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), format, host.c_str());
  out.resize(static_cast<size_t>(n));
  return out;
}

DialogBlock block(DialogBlock::Kind kind, std::string text, std::string detail = {}, bool selected = false,
                  bool disabled = false) {
  DialogBlock b;
  b.kind = kind;
  b.text = std::move(text);
  b.detail = std::move(detail);
  b.selected = selected;
  b.disabled = disabled;
  return b;
}

}  // namespace

std::string hostPart(const std::string& url) {
  size_t start = 0;
  const size_t scheme = url.find("://");
  if (url.size() >= 3 && scheme != std::string::npos) start = scheme + 3;
  const size_t end = url.find('/', start);
  // A port stays in the result: "box:81/a" gives "box:81".
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

SettingsModel buildSettingsModel(const SettingsInput& in) {
  SettingsModel m;
  m.send_note = tr("gui.set.send_note");
  if (!in.server_host.empty()) {
    m.send_text = formatHost(in.server_host);
  } else {
    m.send_text = tr("gui.set.send_none");
    if (!in.cli_no_upload) {
      // Without a server, sending cannot be newly chosen by someone who already has it selected,
      // but a user who keeps results local can still switch back. Under the command-line flag this
      // branch is skipped and the row stays enabled.
      m.send_note = tr("gui.set.no_server");
      m.send_disabled = !in.local_only;
    }
  }
  m.send_selected = !in.local_only;
  m.keep_text = tr("gui.set.keep");
  m.keep_note = tr("gui.set.keep_note");
  m.keep_selected = in.local_only;
  if (in.cli_no_upload) m.flag_text = tr("gui.set.flag");
  m.serial_note = tr("gui.set.serial_note");
  return m;
}

DialogSpec settingsDialogSpec(const SettingsModel& m) {
  DialogSpec spec;
  spec.title = tr("gui.set.title");
  spec.blocks.push_back(block(DialogBlock::Heading, tr("gui.set.dest")));
  spec.blocks.push_back(block(DialogBlock::Choice, m.send_text, m.send_note, m.send_selected, m.send_disabled));
  spec.blocks.push_back(block(DialogBlock::Choice, m.keep_text, m.keep_note, m.keep_selected, m.keep_disabled));
  if (!m.flag_text.empty()) spec.blocks.push_back(block(DialogBlock::Note, m.flag_text));
  spec.blocks.push_back(block(DialogBlock::Heading, tr("gui.set.serial")));
  spec.blocks.push_back(block(DialogBlock::Note, m.serial_note));
  DialogButton close;
  close.label = tr("dialog.close");
  spec.buttons.push_back(close);
  spec.onSelect = [](int index) { return settingsChoice(static_cast<size_t>(index)); };
  return spec;
}

bool settingsChoice(size_t blockIndex) {
  const Result<std::string> dir = dataDir();
  if (!dir.ok()) return false;
  // Any index other than the keep row's stores false, so further choice rows would need their own
  // case.
  return writeLocalOnly(dir.value(), blockIndex == kKeepRow).ok();
}

void GuiController::openSettingsDialog() {
  SettingsInput in;
  in.server_host = hostPart(serverUrl);
  const Result<std::string> dir = dataDir();
  // If the data directory cannot be found, the setting reads as false and the send row is shown
  // selected.
  in.local_only = dir.ok() && readLocalOnly(dir.value());
  in.cli_no_upload = cliNoUpload;
  showDialog(settingsDialogSpec(buildSettingsModel(in)));
  refreshUploadPolicy();
}

}  // namespace xk::gui
