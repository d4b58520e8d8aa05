// The background question to the results server whether a newer release exists. The desktop starts
// it once; a detached thread posts the running version to "/v1/version" and publishes an offer in a
// shared VersionState when the answer names a release newer than the running one and than the one
// the user chose to skip. Every failure is silent: no offer, no message.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace xk {

struct ReleaseNote {
  std::string version;
  std::string date;
  std::vector<std::string> highlights;
};

// Shared by the check thread, which writes the fields under the mutex and then sets ready, and the
// GUI thread, which copies them once ready is true.
struct VersionState {
  std::atomic<bool> ready{false};
  std::mutex mutex;
  std::string latest;               // the version offered
  std::string url;                  // the server base asked, trailing "/" removed: the download page
  std::vector<ReleaseNote> notes;
};

struct UpdateOffer {
  std::string latest;
  std::string url;
  std::vector<ReleaseNote> notes;
};

// The GUI's handle; touched by the GUI thread only.
struct VersionCheck {
  std::shared_ptr<VersionState> state;  // empty before the first start
  bool offer_taken = false;             // never reset

  // Copies the offer out the first time it is asked after the state became ready; false before,
  // after, and when no check was started.
  bool takeOffer(UpdateOffer& offer);
};

// Starts checkLatestVersion on a detached thread with a fresh state, which replaces the handle's
// (a thread still working on an older state finishes into it unseen). data_dir may be empty: then no
// skipped version is consulted. Failing to start a thread throws std::system_error.
void startVersionCheck(VersionCheck& check, const std::string& server, const std::string& current,
                       const std::string& data_dir);

// The thread body: one POST of {"current":<current>,"platform":"linux"} to server + "/v1/version";
// publishes into state only on a 200 answer whose "latest" is newer than current and, when the store
// names a skipped version, newer than that too. An answer of the wrong shape is dropped whole.
void checkLatestVersion(const std::shared_ptr<VersionState>& state, const std::string& server,
                        const std::string& current, const std::string& data_dir);

}  // namespace xk
