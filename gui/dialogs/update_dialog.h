// The offer of a newer release: the version step, the release notes, and skip, later or download.
// Skipping and downloading record the version in the local store so it is not offered again.
#pragma once

#include "gui/kit/dialog.h"
#include "net/version_check.h"

#include <string>

namespace xk::gui {

// The dialog as data: a note with the version step, "What's new", each release note and its
// highlights; Skip (left), Later, Download (rightmost, primary).
DialogSpec updateDialogSpec(const UpdateOffer& offer, const std::string& currentVersion);
// Runs the dialog and applies the answer: Download opens the offer's page; Download and Skip write
// the version to "version_skipped"; Later and the close button write nothing.
void showUpdateDialog(const UpdateOffer& offer, const std::string& currentVersion);

}  // namespace xk::gui
