// Runs that an earlier desktop window left unfinished: rebuilt at start from their parts, reported
// and, under the upload policy, sent.
#pragma once

#include "gui/model/run_state.h"

#include <string>

namespace xk::gui {

struct RecoveryNotice {
  int32_t recovered = 0;    // partial run records written
  std::string text;         // the message, empty when nothing was recovered
  std::string report;       // the PDF of the first recovered run that has one
};

// Recovers every interrupted run in guiRunFolders, writes each recovered run's PDF report and
// builds the message that says so.
RecoveryNotice recoverGuiRuns(const UploadPolicy& policy, const std::string& version);

}  // namespace xk::gui
