// Where results go: send them to the results server or keep them on this computer (the local
// store's local-only setting, written the moment a row is chosen), and how serials are recorded.
#pragma once

#include "gui/kit/dialog.h"

#include <cstddef>
#include <string>

namespace xk::gui {

struct SettingsInput {
  std::string server_host;
  bool local_only = false;
  bool cli_no_upload = false;
};

struct SettingsModel {
  std::string send_text, send_note;
  bool send_selected = false, send_disabled = false;
  std::string keep_text, keep_note;
  bool keep_selected = false, keep_disabled = false;
  std::string flag_text;
  std::string serial_note;
};

// The host of a URL with its port: after the first "://" (or from the start) up to the first '/'.
std::string hostPart(const std::string& url);
SettingsModel buildSettingsModel(const SettingsInput& in);
DialogSpec settingsDialogSpec(const SettingsModel& model);
// The dialog's choice: writes "on" for the keep row (index 2), else "off"; false (the selection
// stays) when the store cannot be opened or written.
bool settingsChoice(size_t blockIndex);

}  // namespace xk::gui
