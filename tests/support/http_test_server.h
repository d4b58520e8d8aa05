// A small HTTP/1.1 server on 127.0.0.1 for tests: it records every request and answers from a script.
// It listens on a free port from construction to destruction; each connection carries one request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace xk::test {

struct HttpRequestSeen {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpAnswer {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
};

class HttpTestServer {
 public:
  HttpTestServer();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const { return m_port; }
  // "http://127.0.0.1:<port>"
  std::string url() const;

  // Answers are used in order; when none is queued, the default answer is used.
  void queue(HttpAnswer answer);
  void setDefault(HttpAnswer answer);
  // Computes the answer from the request instead (takes precedence over the queue).
  void setHandler(std::function<HttpAnswer(const HttpRequestSeen&)> handler);

  std::vector<HttpRequestSeen> requests() const;
  // Waits (up to timeout_ms of real time) until at least count requests arrived.
  bool waitForRequests(size_t count, int timeout_ms) const;

 private:
  void serve();
  void handle(int fd);

  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_arrived;
  std::deque<HttpAnswer> m_queue;
  HttpAnswer m_default;
  std::function<HttpAnswer(const HttpRequestSeen&)> m_handler;
  std::vector<HttpRequestSeen> m_requests;
  std::thread m_thread;
};

// A JSON body the results server gives for an accepted upload.
inline constexpr const char* kAcceptedBody = "{\"report_hash\":\"ab12\"}";

}  // namespace xk::test
