// The QR window of a finished check: the link as a large code with the link written out below it,
// broken into lines that fit. Not modal: the caller shows it and keeps it until it is replaced or
// closed.
#pragma once

#include <string>

namespace xk::gui {

class DialogFrame;

// The window, not yet shown; null when the link does not fit in any QR code.
DialogFrame* openQrDialog(const std::string& title, const std::string& link);
// The text broken between any two bytes so that each line but the last is as long as fits.
std::string wrapToWidth(const std::string& text, int maxWidth);

}  // namespace xk::gui
