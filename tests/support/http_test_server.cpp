#include "tests/support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace xk::test {

namespace {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool readSome(int fd, std::string& into) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return false;
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}

void writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

HttpTestServer::HttpTestServer() {
  m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
  if (m_listen < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen, 16) != 0)
    throw std::runtime_error("bind/listen");
  socklen_t len = sizeof addr;
  ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
  m_port = ntohs(addr.sin_port);
  m_default.body = kAcceptedBody;
  m_thread = std::thread([this] { serve(); });
}

HttpTestServer::~HttpTestServer() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  ::close(m_listen);
}

std::string HttpTestServer::url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

void HttpTestServer::queue(HttpAnswer answer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_queue.push_back(std::move(answer));
}

void HttpTestServer::setDefault(HttpAnswer answer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_default = std::move(answer);
}

void HttpTestServer::setHandler(std::function<HttpAnswer(const HttpRequestSeen&)> handler) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_handler = std::move(handler);
}

std::vector<HttpRequestSeen> HttpTestServer::requests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests;
}

bool HttpTestServer::waitForRequests(size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_arrived.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return m_requests.size() >= count; });
}

void HttpTestServer::serve() {
  while (!m_stop) {
    pollfd p{m_listen, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept(m_listen, nullptr, nullptr);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void HttpTestServer::handle(int fd) {
  std::string data;
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!readSome(fd, data)) return;
  }
  HttpRequestSeen request;
  std::string head = data.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  size_t sp1 = first.find(' ');
  size_t sp2 = first.find(' ', sp1 + 1);
  request.method = first.substr(0, sp1);
  request.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      request.headers[lower(line.substr(0, colon))] = line.substr(v);
    }
    pos = end + 2;
  }
  size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end())
    length = static_cast<size_t>(std::stoull(it->second));
  std::string body = data.substr(head_end + 4);
  while (body.size() < length) {
    if (!readSome(fd, body)) break;
  }
  request.body = body.substr(0, length);

  HttpAnswer answer;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_handler) {
      answer = m_handler(request);
    } else if (!m_queue.empty()) {
      answer = m_queue.front();
      m_queue.pop_front();
    } else {
      answer = m_default;
    }
  }
  std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonOf(answer.status) + "\r\n";
  for (const auto& [name, value] : answer.headers) reply += name + ": " + value + "\r\n";
  reply += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" + answer.body;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.push_back(std::move(request));
  }
  m_arrived.notify_all();
  writeAll(fd, reply);
}

}  // namespace xk::test
