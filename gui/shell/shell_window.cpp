/*
 * Builds the main window, wires its widgets to one GuiController and runs the toolkit's loop until
 * no window is left. The callbacks get that controller as user data and act on the state it holds:
 * busy() decides which actions apply, phase 2 means a result is on display, and m_stop asks a
 * running check to end. Menus are built afresh for each opening and the chosen item is turned back
 * into an index. At the end the window is deleted before the controller, whose destruction joins
 * the worker, so the controller's links to the window are cut first.
 */
#include "gui/shell/shell_window.h"

#include "core/local_store.h"
#include "core/texts.h"
#include "gui/engine/gui_recovery.h"
#include "gui/engine/gui_worker.h"
#include "gui/engine/live_log.h"
#include "gui/dialogs/qr_dialog.h"
#include "gui/kit/dialog.h"
#include "gui/kit/openers.h"
#include "gui/shell/journal_pane.h"
#include "gui/shell/session_log.h"
#include "gui/views/ready_view.h"
#include "gui/views/result_view.h"
#include "gui/views/running_view.h"
#include "net/http_post.h"

#include <FL/Fl.H>
#include <FL/Fl_Menu_Button.H>
#include <FL/Fl_Menu_Item.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

namespace xk::gui {
namespace {

GuiController& controllerOf(void* data) { return *static_cast<GuiController*>(data); }

// Menu items over labels that outlive them; '&' doubled so it shows literally.
struct MenuItems {
  std::vector<std::string> labels;
  std::vector<Fl_Menu_Item> items;
  // Stores the label and the flags but no text pointer yet: a later push_back may move the strings
  // and leave earlier pointers dangling. "A&B" is stored as "A&&B".
  void add(const std::string& label, int flags) {
    std::string shown;
    for (const char c : label) shown += c == '&' ? std::string("&&") : std::string(1, c);
    labels.push_back(shown);
    Fl_Menu_Item item{};
    item.flags = flags;
    items.push_back(item);
  }
  // Sets the text pointers once the labels have stopped moving, then appends the empty item whose
  // null text ends a menu. Nothing may be added afterwards, and this object must outlive the use
  // of the returned array.
  const Fl_Menu_Item* finish() {
    for (size_t i = 0; i < labels.size(); ++i) items[i].text = labels[i].c_str();
    items.push_back(Fl_Menu_Item{});
    return items.data();
  }
};

void openServerPage(GuiController& c) {
  const std::string base = c.serverUrl.empty() ? std::string() : serverBaseUrl(c.serverUrl);
  if (!base.empty()) openUrl(base);
}

void brandLinkCallback(Fl_Widget*, void* data) { openServerPage(controllerOf(data)); }

// Recovers interrupted runs of earlier windows and says so (not under --autoclose).
void recoverEarlierRuns(GuiController& c, const UploadPolicy& policy) {
  const RecoveryNotice notice = recoverGuiRuns(policy, c.build.version);
  // The recovery has already run by this point, so autoclose suppresses the dialog and not the
  // recovery itself.
  if (notice.recovered == 0 || c.autoclose) return;
  if (!notice.report.empty()) {
    infoDialogWithAction(tr("app.title"), notice.text, tr("recover.open_report"), notice.report);
  } else {
    infoDialog(tr("app.title"), notice.text);
  }
}

}  // namespace

// --- window

ShellWindow::ShellWindow(int w, int h, GuiController* controller) : Fl_Double_Window(w, h), m_controller(controller) {}

void ShellWindow::resize(int x, int y, int w, int h) {
  Fl_Double_Window::resize(x, y, w, h);
  // The base class scales the children in proportion; this puts them back on the fixed bar
  // heights. Until the controller's window pointer is set, layoutShell returns without doing
  // anything.
  if (m_controller != nullptr) layoutShell(*m_controller);
}

void ShellWindow::draw() {
  // The journal pane overlaps the views, so a view that repaints alone would paint over it.
  // Drawing the pane again after the children keeps it on top.
  Fl_Double_Window::draw();
  if (m_controller != nullptr && m_controller->journalPane != nullptr && m_controller->journalPane->visible()) {
    draw_child(*m_controller->journalPane);
  }
}

BrandLink::BrandLink(int x, int y, int w, int h) : Fl_Button(x, y, w, h) {
  box(FL_NO_BOX);
  clear_visible_focus();
}

int BrandLink::handle(int event) {
  if (event == FL_ENTER || event == FL_LEAVE) {
    if (window() != nullptr) window()->cursor(event == FL_ENTER ? FL_CURSOR_HAND : FL_CURSOR_DEFAULT);
    // Accepting FL_ENTER makes this the widget under the mouse, which is what brings the matching
    // FL_LEAVE and restores the default cursor.
    return 1;
  }
  return Fl_Button::handle(event);
}

// Works from the window's present size and skips widgets that do not exist yet. The top bar takes
// 56 px and the journal bar 36, which leaves H - 92 for the views: 708 px in a window 800 high.
void layoutShell(GuiController& c) {
  if (c.window == nullptr) return;
  const int W = c.window->w(), H = c.window->h();
  if (c.topBarWidget != nullptr) c.topBarWidget->resize(0, 0, W, 56);
  for (Fl_Widget* view : {static_cast<Fl_Widget*>(c.readyView), static_cast<Fl_Widget*>(c.runningView),
                          static_cast<Fl_Widget*>(c.resultView)}) {
    if (view != nullptr) view->resize(0, 56, W, H - 92);
  }
  // The pane lies over the lower part of the views and does not shrink them. At height 800 it is
  // 320 px high and starts at 444; below a height of 412 it is limited to the room between the
  // bars.
  const int pane = std::min(H - 92, 320);
  if (c.journalPane != nullptr) c.journalPane->resize(0, H - pane - 36, W, pane);
  if (c.journalBar != nullptr) c.journalBar->resize(0, H - 36, W, 36);
}

// --- actions

void onRunButton(Fl_Widget*, void* data) {
  GuiController& c = controllerOf(data);
  // Without this, a double click could start a check with its first press and stop it with the
  // second, or clear a result and start a new check at once.
  if (Fl::event_clicks() > 0) return;  // the second press of a double click
  if (c.busy()) {
    c.stopPressMs = unixNowMs();  // the tick's clock
    c.runState.m_stop.exchange(true);
    return;
  }
  // With a result on display the button only takes it away; the next press starts a check.
  if (c.runState.display.phase == 2) {
    clearRunResult(c.runState);
    c.dirty = true;
    return;
  }
  c.startGuiCheck();
}

void onSettingsButton(Fl_Widget*, void* data) {
  GuiController& c = controllerOf(data);
  if (!c.busy()) {
    c.openSettingsDialog();
    c.topBarSet = false;
  }
}

void onLabelButton(Fl_Widget*, void* data) {
  GuiController& c = controllerOf(data);
  if (c.busy() || c.runState.display.phase == 2) return;
  c.openMarkDialog();
  c.dirty = true;
}

// Pads names with spaces up to the widest one, then adds a gap of two. At 8 px a character, names
// of 4 and 8 characters both give a head of 80 px. In a width of 160 that leaves ten characters,
// so a subtitle of twelve keeps nine and the ellipsis.
std::vector<std::string> pickerLines(const std::vector<std::string>& names, const std::vector<std::string>& subtitles,
                                     Fl_Font font, int size, int width) {
  fl_font(font, size);
  const auto wide = [](const std::string& t) { return static_cast<int>(std::lround(fl_width(t.c_str()))); };
  int column = 0;
  for (const std::string& name : names) column = std::max(column, wide(name));
  std::vector<std::string> lines;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string head = names[i];
    while (wide(head) < column) head += ' ';
    head += "  ";
    // A name without a subtitle, or one whose subtitle is cut away entirely, is listed bare,
    // without the padding.
    std::string subtitle = i < subtitles.size() ? subtitles[i] : std::string();
    const std::string ellipsis = "\xE2\x80\xA6";
    bool cut = false;
    // The first measurement leaves out the ellipsis, so a subtitle that just fits stays whole.
    // After the first cut the ellipsis counts towards the width.
    while (!subtitle.empty() && wide(head + subtitle + (cut ? ellipsis : "")) > width) {
      // Drop a whole UTF-8 character from the end.
      size_t end = subtitle.size() - 1;
      while (end > 0 && (static_cast<unsigned char>(subtitle[end]) & 0xC0) == 0x80) --end;
      subtitle.erase(end);
      while (!subtitle.empty() && subtitle.back() == ' ') subtitle.pop_back();
      cut = true;
    }
    lines.push_back(subtitle.empty() ? names[i] : head + subtitle + (cut ? ellipsis : ""));
  }
  return lines;
}

// A pulldown's item is as wide as its text, the radio mark and its padding, and the menu's frame
// adds its edges: 22 px in all at the menu's size 14 (the picker's test opens the list to hold it).
int pickerTextRoom(int width) { return width - 22; }

void onCardPicker(Fl_Widget* widget, void* data) {
  GuiController& c = controllerOf(data);
  if (c.busy()) return;
  MenuItems menu;
  // The lines are measured in moreMenu's face and size because the pulldown below takes its text
  // style from that widget.
  const std::vector<std::string> lines = pickerLines(c.cardNames, c.cardSubtitles, c.moreMenu->textfont(),
                                                     c.moreMenu->textsize(), pickerTextRoom(widget->w()));
  for (size_t i = 0; i < lines.size(); ++i) {
    int flags = FL_MENU_RADIO;
    if (static_cast<int32_t>(i) == c.selectedCard) flags |= FL_MENU_VALUE;
    if (i + 1 == lines.size()) flags |= FL_MENU_DIVIDER;
    menu.add(lines[i], flags);
  }
  menu.add(tr("gui.menu.one_card"), FL_MENU_INACTIVE);
  const Fl_Menu_Item* items = menu.finish();
  const Fl_Menu_Item* chosen = items->pulldown(widget->x(), widget->y(), widget->w(), widget->h(), nullptr, c.moreMenu);
  if (chosen == nullptr) return;
  // The chosen item points into the array, so the distance from its start is the card's index.
  // With two cards, 0 and 1 are cards and 2 is the inactive line, which the range check rejects.
  // Choosing the current card again changes nothing and keeps its result.
  const auto index = static_cast<int32_t>(chosen - items);
  if (index < 0 || index >= static_cast<int32_t>(c.cardLines.size()) || index == c.selectedCard) return;
  c.selectedCard = index;
  clearRunResult(c.runState);
  c.dirty = true;
}

// While a check runs the menu holds the folder entry alone; with a result shown it has folder and
// settings; otherwise the label entry stands between them. Positions therefore shift, and callers
// must go by the action code: with a result shown, settings is at index 1 but has action 2.
std::vector<MenuEntry> moreMenuEntries(bool busy, bool resultShown, const RunLabels& labels) {
  std::vector<MenuEntry> entries = {{tr("gui.menu.folder"), 0, false}};
  if (!busy && !resultShown) {
    const bool none = labels.specimen_id.empty() && labels.fault_labels.empty() && labels.note.empty();
    entries.push_back({tr(none ? "gui.menu.mark" : "gui.menu.mark_edit"), 1, false});
  }
  if (!busy) {
    entries.back().divider = true;
    entries.push_back({tr("gui.menu.settings"), 2, false});
  }
  return entries;
}

// A button at x 1200 and 40 wide gives 1240 - 320 = 920; one at x 200 would give -80 and is held
// at 0.
int moreMenuX(int buttonX, int buttonW) { return std::max(0, buttonX + buttonW - 320); }

void onMoreMenu(Fl_Widget* widget, void* data) {
  GuiController& c = controllerOf(data);
  const std::vector<MenuEntry> entries = moreMenuEntries(c.busy(), c.runState.display.phase == 2, c.labels);
  MenuItems menu;
  for (const MenuEntry& entry : entries) menu.add(entry.label, entry.divider ? FL_MENU_DIVIDER : 0);
  const Fl_Menu_Item* items = menu.finish();
  const Fl_Menu_Item* chosen =
      items->popup(moreMenuX(widget->x(), widget->w()), widget->y() + widget->h(), nullptr, nullptr, c.moreMenu);
  if (chosen == nullptr) return;
  const auto index = static_cast<size_t>(chosen - items);
  if (index >= entries.size()) return;
  switch (entries[index].action) {
    case 0:
      openPath(guiRunFolder(), false);
      break;
    case 1:
      c.openMarkDialog();
      c.dirty = true;
      break;
    default:
      c.openSettingsDialog();
      c.topBarSet = false;
      break;
  }
}

// The same button serves both outcomes: the report's page once the hand-off was sent, the local
// PDF in any other state.
void onOpenPage(Fl_Widget*, void* data) {
  const ResultSummary& r = controllerOf(data).resultModel;
  if (r.handoff == HandoffState::Sent) {
    openUrl(r.report_url);
  } else {
    openPath(r.pdf_path, false);
  }
}

void onCopyLink(Fl_Widget*, void* data) {
  const std::string& link = controllerOf(data).resultModel.report_url;
  // The last argument, 1, selects the clipboard and not the primary selection.
  Fl::copy(link.c_str(), static_cast<int>(link.size()), 1);
}

void onOpenPdf(Fl_Widget*, void* data) { openPath(controllerOf(data).resultModel.pdf_path, false); }

void onShowInFolder(Fl_Widget*, void* data) { openPath(controllerOf(data).resultModel.run_path, true); }

void onShowQr(Fl_Widget*, void* data) {
  GuiController& c = controllerOf(data);
  const bool sent = c.resultModel.handoff == HandoffState::Sent;
  const std::string& link = sent ? c.resultModel.report_url : c.offlineLink;
  if (link.empty()) return;
  // The previous dialog is replaced, so the controller holds one at most. Fl::delete_widget defers
  // the deletion until the event loop is back in control, so a widget still handling an event is
  // not destroyed under it.
  if (c.qrDialog != nullptr) {
    c.qrDialog->hide();
    Fl::delete_widget(c.qrDialog);
    c.qrDialog = nullptr;
  }
  c.qrDialog = openQrDialog(tr(sent ? "gui.hand.show_qr" : "qr.window_title"), link);
  if (c.qrDialog != nullptr) c.qrDialog->centerAndShow();
}

// Flips journalShown and brings the pane and the bar into line with it. Opening also moves the
// cursor to the end of the text, so the latest lines are in view.
void onJournalToggle(Fl_Widget*, void* data) {
  GuiController& c = controllerOf(data);
  c.journalShown = !c.journalShown;
  if (c.journalPane != nullptr) {
    if (c.journalShown) {
      c.journalPane->show();
      Fl_Text_Display* display = c.journalPane->display();
      display->insert_position(display->buffer()->length());
      display->show_insert_position();
    } else {
      c.journalPane->hide();
    }
  }
  if (c.journalBar != nullptr) c.journalBar->setExpanded(c.journalShown);
  // The pane covers parts of the views, so hiding it needs a repaint of what lay beneath.
  if (c.window != nullptr) c.window->redraw();
}

void showAllSteps(GuiController& c) {
  if (!c.journalShown) onJournalToggle(nullptr, &c);
}

void shellWindowCallback(Fl_Widget* widget, void* data) {
  GuiController& c = controllerOf(data);
  // The toolkit also calls a window's callback for the Escape key; ignoring that leaves closing to
  // the window's own close request.
  if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
  if (c.busy()) c.runState.m_stop = true;
  // Hiding is enough to end the loop in runShellWindow once no other window is shown. The
  // controller must not be freed here, since the code after the loop still reads it.
  widget->hide();
}

// --- the window's life

int runShellWindow(const Inventory& inventory, ShellSetup setup) {
  if (inventory.gpus.empty()) {
    std::fprintf(stderr, "error: %s\n", tr("picker.nogpu"));
    return 3;
  }
  // Comes before the first widget is made, because it registers the faces and sets the theme.
  openSessionLog(setup.build);
  auto controller = std::make_unique<GuiController>();
  GuiController& c = *controller;
  // Kept by address, so the caller's inventory must live until this function has destroyed the
  // controller.
  c.inventory = &inventory;
  c.hostsPerCard = std::move(setup.hostsPerCard);
  // Makes one host entry per card: with three cards and one entry given, the other two get the
  // inventory's host; surplus entries are dropped.
  c.hostsPerCard.resize(inventory.gpus.size(), inventory.host);
  c.moduleFactory = std::move(setup.moduleFactory);
  c.probeFactory = std::move(setup.probeFactory);
  c.unsupportedStepsFactory = std::move(setup.unsupportedStepsFactory);
  c.jpegCounterFactory = std::move(setup.jpegCounterFactory);
  c.build = setup.build;
  c.serverUrl = setup.serverUrl;
  c.cliNoUpload = setup.cliNoUpload;
  c.autostart = setup.autostart;
  c.autoclose = setup.autoclose;
  const UploadPolicy first = uploadPolicy(c.cliNoUpload, savedLocalOnly(), c.serverUrl);

  c.reference = loadReferenceData();
  c.conformance = cardConformanceMap(inventory, c.build);
  const CodecProbe codec = c.jpegCounterFactory ? CodecProbe(c.jpegCounterFactory) : CodecProbe();
  c.cardSpec = buildCardSpec(inventory.gpus.front(), c.reference, codec);
  c.shownCard = 0;
  c.sampler.attach(inventory.gpus.front().ctx.telemetry);
  // The three lists run parallel to inventory.gpus, so a picker index is also a card index.
  for (const GpuInfo& card : inventory.gpus) {
    c.cardNames.push_back(cardDisplayName(card.ctx.props));
    c.cardSubtitles.push_back(cardSubtitle(card.ctx.props, fillCardSpec(card.ctx.props, card.ctx.memory, c.reference)));
    c.cardLines.push_back(c.cardNames.back() + "    " + c.cardSubtitles.back());
  }
  c.refreshUploadPolicy();

  const std::string title = std::string(tr("app.title")) + " v" + c.build.version;
  // The new window becomes the current group, so widgets constructed from here to end() are its
  // children and are deleted with it.
  auto* window = new ShellWindow(1280, 800, &c);
  window->copy_label(title.c_str());
  window->color(toColor(kWindowGround));
  window->callback(shellWindowCallback, &c);
  c.window = window;
  c.topBarWidget = new TopBar(0, 0, 1280, 56);
  c.topBarWidget->picker->callback(onCardPicker, &c);
  c.topBarWidget->storage->callback(onSettingsButton, &c);
  c.topBarWidget->faultLabel->callback(onLabelButton, &c);
  c.topBarWidget->more->callback(onMoreMenu, &c);
  c.topBarWidget->run->callback(onRunButton, &c);
  c.readyView = new ReadyView(0, 56, 1280, 708);
  c.readyView->onSelect = [&c](Profile profile) { c.selectProfile(profile); };
  c.readyView->setOnClear([&c] { c.clearRunLabels(); });
  c.runningView = new RunningView(0, 56, 1280, 708);
  c.runningView->hide();
  c.resultView = new ResultView(0, 56, 1280, 708);
  c.resultView->hide();
  c.resultView->main()->onAllSteps = [&c] { showAllSteps(c); };
  ResultSide* side = c.resultView->side();
  side->primary->callback(onOpenPage, &c);
  side->copyLink->callback(onCopyLink, &c);
  side->openPdf->callback(onOpenPdf, &c);
  side->showQr->callback(onShowQr, &c);
  side->showFolder->callback(onShowInFolder, &c);
  // Made after the views: the toolkit draws children in order of creation and offers mouse events
  // to the latest first, so the pane lies over them.
  c.journalBar = new JournalBar(0, 764, 1280, 36);
  c.journalBar->toggle->callback(onJournalToggle, &c);
  c.journalPane = new JournalPane(0, 444, 1280, 320);
  c.journalPane->hide();
  c.journal->attach(c.journalPane, c.journalBar);
  auto* brand = new BrandLink(24, 0, 10, 56);
  brand->callback(brandLinkCallback, &c);
  // Stays hidden; it lends its font and colours to the card picker and the More menu.
  c.moreMenu = new Fl_Menu_Button(0, 0, 1, 1);
  c.moreMenu->color(toColor(kPanelGround));
  c.moreMenu->selection_color(toColor(kRule));
  c.moreMenu->textcolor(toColor(kPrimaryText));
  c.moreMenu->textfont(faceFont(Face::MonoRegular));
  c.moreMenu->textsize(14);
  c.moreMenu->hide();

  char ready[256];
  std::snprintf(ready, sizeof ready, tr("log.ready"), (std::string(tr("app.title")) + " " + c.build.version).c_str());
  std::string first_line = ready;
  if (!c.build.commit.empty()) {
    char commit[96];
    std::snprintf(commit, sizeof commit, tr("log.build"), (c.build.commit + (c.build.dirty ? ", dirty" : "")).c_str());
    first_line += std::string(" (") + commit + ")";
  }
  c.journal->appendLine(first_line, 2);

  window->end();
  window->size_range(1120, 720);
  layoutShell(c);
  window->show();

  recoverEarlierRuns(c, first);
  if (!first.server_url.empty()) {
    Result<std::string> store = dataDir();
    startVersionCheck(c.versionCheck, first.server_url, c.build.version, store ? *store : std::string());
  }
  if (c.autostart) {
    c.selectedProfile = *c.autostart;
    c.startGuiCheck();
    c.autostarted = true;
  }
  Fl::add_timeout(kTickSeconds, onGuiTick, &c);
  while (Fl::first_window() != nullptr) Fl::wait();
  // Stops the tick before anything it may use is torn down.
  Fl::remove_timeout(onGuiTick, &c);

  c.runState.m_stop = true;
  // Copied now, because the run state goes away with the controller.
  const bool finished = c.runState.display.phase == 2;
  const int32_t exitClass = c.runState.display.exit_class;
  // The controller outlives the window for a moment, so its links to the window and the journal
  // widgets are cut before these are deleted.
  c.window = nullptr;
  c.journal->attach(nullptr, nullptr);
  delete window;
  const bool automatic = c.autoclose && c.autostarted;
  controller.reset();  // joins the worker
  // An automatic run that was closed before its result gives 3. In a session that was not
  // automatic the answer is 0, whatever the check found.
  if (automatic) return finished ? exitClass : 3;
  return 0;
}

}  // namespace xk::gui
