/*
 * Encodes a link as a QR code and builds an unshown window with the code, the wrapped link and a
 * close button, handing the window to the caller.
 */
#include "gui/dialogs/qr_dialog.h"

#include "core/texts.h"
#include "gui/kit/dialog.h"
#include "gui/kit/form_widgets.h"
#include "gui/kit/text_draw.h"
#include "net/qr_matrix.h"

namespace xk::gui {

std::string wrapToWidth(const std::string& text, int maxWidth) {
  std::string out, line;
  for (const char c : text) {
    // A line takes at least one byte however narrow the width, so no empty lines arise.
    if (!line.empty() && textWidth(line + c, Face::MonoRegular, 12) > maxWidth) {
      out += line + "\n";
      line.clear();
    }
    line += c;
  }
  return out + line;
}

DialogFrame* openQrDialog(const std::string& title, const std::string& link) {
  QrMatrix matrix = encodeQr(link, 1);
  if (matrix.size <= 0) return nullptr;
  auto* frame = new DialogFrame(title, false);
  const int W = frame->w(), top = DialogFrame::kHeaderHeight;
  new DsQr((W - 400) / 2 + 24, top + 24, 352, std::move(matrix));
  // The 388 are the gap of 24, the code's 352 and 12 below it.
  auto* text = new DsText(24, top + 388, W - 48, DsText::Small, wrapToWidth(link, W - 48));
  DialogButton close;
  close.label = tr("dialog.close");
  frame->addButton(close)->callback(closeButtonCallback);
  frame->end();
  frame->layoutFooter(top + 388 + text->h());
  return frame;
}

}  // namespace xk::gui
