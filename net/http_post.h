// The one HTTP client of the program: a blocking POST of a byte body to the results server.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace xk {

struct HttpResponse {
  int32_t status = 0;  // 0 when the status line could not be read
  std::string body;    // the whole answer body, bytes
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The transport as senders receive it: (URL, body, extra headers in sending order, content type).
using HttpPoster = std::function<Result<HttpResponse>(const std::string& url, const std::string& body,
                                                      const HttpHeaders& headers,
                                                      const std::string& content_type)>;

// Time-outs of one request: connecting, and the whole exchange including the body.
inline constexpr long kHttpConnectTimeoutS = 15;
inline constexpr long kHttpTotalTimeoutS = 300;
// The largest answer body kept; the server's answers are short JSON objects.
inline constexpr size_t kMaxHttpAnswerBytes = size_t(16) << 20;

// Prepares the HTTP library for the process. Runs once, before main, so that no thread exists yet;
// calling it again does nothing.
void initHttp();

// Sends "Content-Type: <content_type>" and then the caller's headers in order (a caller header named
// content-type in any case is dropped). Follows no redirect: a 3xx comes back as a value, as does
// every other status. Errors: "bad URL: <url>" (unsupported) for a URL that is not http or https
// with a host; "<step>: HTTP error <code> (<text>)" (driver_error) when the request cannot be made.
// A failure after the status arrived is no error: the body read so far is answered. Bodies longer
// than kMaxHttpAnswerBytes end there.
Result<HttpResponse> httpPost(const std::string& url, const std::string& body, const HttpHeaders& headers,
                              const std::string& content_type);

// The override when not empty, else XK_SERVER_URL when set and not empty, else the built-in server.
std::string serverBaseUrl(const std::string& override_url);

// The built-in results server.
inline constexpr const char* kDefaultServerUrl = "https://results.quenvale.org";

// Whether a bearer token may travel to this URL: https, or http to a loopback host (localhost,
// 127.0.0.0/8, [::1]). A URL that cannot be parsed answers false.
bool tokenMayTravelTo(const std::string& url);

// The header list of an upload: the contributor header when the id is not empty, then
// "Authorization: Bearer <token>" when the token is not empty and may travel to the URL.
HttpHeaders uploadHeaders(const std::string& url, const char* contributor_header, const std::string& contributor,
                          const std::string& token);

}  // namespace xk
