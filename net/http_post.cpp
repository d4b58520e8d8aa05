#include "net/http_post.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace xk {

namespace {

// The library's global set-up must happen before any thread exists; a static object of this
// translation unit runs it during start-up.
struct HttpLibrary {
  HttpLibrary() { initHttp(); }
} g_http_library;

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string path;
};

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool parseUrl(const std::string& url, UrlParts& parts) {
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  auto part = [&](CURLUPart which, std::string& out) {
    char* text = nullptr;
    if (curl_url_get(handle.get(), which, &text, 0) != CURLUE_OK || text == nullptr) return false;
    out = text;
    curl_free(text);
    return true;
  };
  if (!part(CURLUPART_SCHEME, parts.scheme) || !part(CURLUPART_HOST, parts.host)) return false;
  if (!part(CURLUPART_PATH, parts.path)) parts.path.assign(1, '/');
  if (parts.scheme != "http" && parts.scheme != "https") return false;
  return !parts.host.empty() && parts.host.size() <= 255 && parts.path.size() <= 2047;
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

bool equalsIgnoringCase(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t n = size * count;
  // An answer past the cap ends the transfer; what arrived so far is the body.
  if (body->size() + n > kMaxHttpAnswerBytes) return 0;
  body->append(data, n);
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

Error curlError(const char* step, CURLcode code) {
  return makeError(FailureKind::driver_error, std::string(step) + ": HTTP error " + std::to_string(int(code)) + " (" +
                                                  curl_easy_strerror(code) + ")");
}

}  // namespace

void initHttp() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<HttpResponse> httpPost(const std::string& url, const std::string& body, const HttpHeaders& headers,
                              const std::string& content_type) {
  UrlParts parts;
  if (!parseUrl(url, parts)) return makeError(FailureKind::unsupported, "bad URL: " + url);
  initHttp();

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return makeError(FailureKind::driver_error, "open: HTTP error (cannot create a request)");

  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown != nullptr) {
      (void)list.release();
      list.reset(grown);
    }
  };
  add("Content-Type: " + content_type);
  for (const auto& [name, value] : headers) {
    if (equalsIgnoringCase(name, "content-type")) continue;
    add(name + ": " + value);
  }
  add("Expect:");  // the body goes in one piece; no wait for a 100-continue

  std::string answer;
  CURL* c = curl.get();
  CURLcode setup = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (setup == CURLE_OK) setup = curl_easy_setopt(c, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_USERAGENT, "quenvale");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_CONNECTTIMEOUT, kHttpConnectTimeoutS);
  set(CURLOPT_TIMEOUT, kHttpTotalTimeoutS);
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDS, body.data());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(CURLOPT_HTTPHEADER, list.get());
  set(CURLOPT_WRITEFUNCTION, appendBody);
  set(CURLOPT_WRITEDATA, &answer);
  if (setup != CURLE_OK) return curlError("set-up", setup);

  CURLcode done = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (done != CURLE_OK && status <= 0) {
    const char* step = "send";
    if (done == CURLE_COULDNT_RESOLVE_HOST || done == CURLE_COULDNT_CONNECT) step = "connect";
    if (done == CURLE_OPERATION_TIMEDOUT) step = "receive";
    return curlError(step, done);
  }
  HttpResponse response;
  response.status = static_cast<int32_t>(status);
  response.body = std::move(answer);
  return response;
}

std::string serverBaseUrl(const std::string& override_url) {
  if (!override_url.empty()) return override_url;
  const char* env = std::getenv("XK_SERVER_URL");
  if (env != nullptr && *env != '\0') return env;
  return kDefaultServerUrl;
}

bool tokenMayTravelTo(const std::string& url) {
  UrlParts parts;
  if (!parseUrl(url, parts)) return false;
  return parts.scheme == "https" || isLoopbackHost(parts.host);
}

HttpHeaders uploadHeaders(const std::string& url, const char* contributor_header, const std::string& contributor,
                          const std::string& token) {
  HttpHeaders headers;
  if (!contributor.empty()) headers.emplace_back(contributor_header, contributor);
  if (!token.empty() && tokenMayTravelTo(url)) headers.emplace_back("Authorization", "Bearer " + token);
  return headers;
}

}  // namespace xk
