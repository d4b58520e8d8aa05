#include "net/version_check.h"

#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/bounded_json.h"
#include "core/local_store.h"
#include "core/version_compare.h"
#include "net/http_post.h"

namespace xk {

namespace {

using nlohmann::json;

struct VersionAnswer {
  std::string latest;
  std::vector<ReleaseNote> notes;
};

// A string member, "" when absent; false when present with another type.
bool readText(const json& object, const char* name, std::string& out) {
  const auto it = object.find(name);
  if (it == object.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readNote(const json& value, ReleaseNote& note) {
  if (!value.is_object()) return false;
  if (!readText(value, "version", note.version) || !readText(value, "date", note.date)) return false;
  const auto it = value.find("highlights");
  if (it == value.end()) return true;
  if (it->is_string()) {
    note.highlights.push_back(it->get<std::string>());
    return true;
  }
  if (!it->is_array()) return false;
  for (const json& item : *it)
    if (item.is_string()) note.highlights.push_back(item.get<std::string>());
  return true;
}

std::optional<VersionAnswer> readAnswer(const std::string& body) {
  const json doc = parseJsonBounded(body);
  if (!doc.is_object()) return std::nullopt;
  VersionAnswer answer;
  if (!readText(doc, "latest", answer.latest)) return std::nullopt;
  const auto notes = doc.find("notes");
  if (notes != doc.end()) {
    if (!notes->is_array()) return std::nullopt;
    for (const json& value : *notes) {
      ReleaseNote note;
      if (!readNote(value, note)) return std::nullopt;
      answer.notes.push_back(std::move(note));
    }
  }
  return answer;
}

}  // namespace

bool VersionCheck::takeOffer(UpdateOffer& offer) {
  if (offer_taken || !state || !state->ready.load()) return false;
  std::lock_guard<std::mutex> lock(state->mutex);
  offer.latest = state->latest;
  offer.url = state->url;
  offer.notes = state->notes;
  offer_taken = true;
  return true;
}

void startVersionCheck(VersionCheck& check, const std::string& server, const std::string& current,
                       const std::string& data_dir) {
  check.state = std::make_shared<VersionState>();
  std::thread(
      [](std::shared_ptr<VersionState> state, std::string base, std::string version, std::string dir) {
        try {
          checkLatestVersion(state, base, version, dir);
        } catch (...) {
          // Nothing to publish; the check stays silent.
        }
      },
      check.state, server, current, data_dir)
      .detach();
}

void checkLatestVersion(const std::shared_ptr<VersionState>& state, const std::string& server,
                        const std::string& current, const std::string& data_dir) {
  std::string base = server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return;

  const json request_doc = {{"current", current}, {"platform", "linux"}};
  const std::string request = request_doc.dump(-1, ' ', false, json::error_handler_t::replace);
  const Result<HttpResponse> response = httpPost(base + "/v1/version", request, {}, "application/json");
  if (!response.ok() || response->status != 200) return;
  std::optional<VersionAnswer> answer = readAnswer(response->body);
  if (!answer || !isNewerVersion(answer->latest, current)) return;
  if (!data_dir.empty()) {
    const std::string skipped = readVersionSkipped(data_dir);
    if (!skipped.empty() && !isNewerVersion(answer->latest, skipped)) return;
  }
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->latest = std::move(answer->latest);
    state->url = base;
    state->notes = std::move(answer->notes);
  }
  state->ready.store(true);
}

}  // namespace xk
