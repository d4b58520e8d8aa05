/*
 * Builds the update offer as plain dialog data, then shows it and acts on the number that comes
 * back. updateDialogSpec fixes the order of the buttons, and showUpdateDialog reads the answer as
 * a position in that order. The two functions therefore have to change together.
 */
#include "gui/dialogs/update_dialog.h"

#include "core/local_store.h"
#include "core/texts.h"
#include "gui/kit/icons.h"
#include "gui/kit/openers.h"

namespace xk::gui {

DialogSpec updateDialogSpec(const UpdateOffer& offer, const std::string& currentVersion) {
  DialogSpec spec;
  spec.title = tr("update.title");
  DialogBlock step;
  step.kind = DialogBlock::Note;
  // The escaped bytes are the UTF-8 right arrow. From "1.2" to "1.3" the note reads 1.2, arrow,
  // bold 1.3; without a current version it shows the offered one alone.
  step.text = currentVersion.empty() ? "<b>" + offer.latest + "</b>"
                                     : currentVersion + "  \xE2\x86\x92  <b>" + offer.latest + "</b>";
  spec.blocks.push_back(step);
  DialogBlock heading;
  heading.kind = DialogBlock::Heading;
  heading.text = tr("update.whatsnew");
  spec.blocks.push_back(heading);
  for (const ReleaseNote& note : offer.notes) {
    DialogBlock version;
    version.text = "<b>" + note.version + "</b>" + (note.date.empty() ? "" : "  (" + note.date + ")");
    spec.blocks.push_back(version);
    for (const std::string& highlight : note.highlights) {
      DialogBlock bullet;
      bullet.kind = DialogBlock::Bullet;
      bullet.text = highlight;
      spec.blocks.push_back(bullet);
    }
  }
  if (offer.notes.empty()) {
    DialogBlock latest;
    latest.text = offer.latest;
    spec.blocks.push_back(latest);
  }
  DialogButton skip;
  skip.label = tr("update.skip");
  skip.alignLeft = true;
  DialogButton later;
  later.label = tr("update.later");
  DialogButton download;
  download.label = tr("update.download");
  download.primary = true;
  download.hasIcon = true;
  download.icon = Download;
  // These positions are the answers showUpdateDialog tests: 0 skip, 1 later, 2 download.
  spec.buttons = {skip, later, download};
  return spec;
}

void showUpdateDialog(const UpdateOffer& offer, const std::string& currentVersion) {
  const int answer = showDialog(updateDialogSpec(offer, currentVersion));
  const Result<std::string> dir = dataDir();
  // Opening the page does not depend on the store, so without a data directory only the version
  // record is lost.
  if (answer == 2) openUrl(offer.url);
  if ((answer == 0 || answer == 2) && dir.ok()) (void)writeVersionSkipped(dir.value(), offer.latest);
}

}  // namespace xk::gui
