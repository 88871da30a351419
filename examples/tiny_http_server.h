// Just enough HTTP/1.1 for a control page on the loopback interface: one request per connection,
// answered and closed. Shared by the demo agent and the agent stand-in of the tests, so that both
// serve pages the same dependable way.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace bx::demo {

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
};

// Called with the request's path (the query left out) for GET and HEAD requests.
using HttpHandler = std::function<HttpResponse(const std::string& path)>;

struct Listener {
  int fd = -1;  // -1, with errno set, when the socket could not be set up
  uint16_t port = 0;
};

// Port 0 lets the system pick a free port, so that several copies can run side by side.
inline Listener listen_loopback(uint16_t port = 0) {
  Listener l;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return l;
  // A port asked for again by a later copy is still held by the connections that an earlier one
  // closed first.
  int reuse = 1;
  if (port != 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return l;
  }
  l.fd = fd;
  l.port = ntohs(addr.sin_port);
  return l;
}

namespace detail {

inline void set_timeout(int fd, int option, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// MSG_NOSIGNAL: a client that went away must cost an error, not the process.
inline bool send_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

inline const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "Status";
  }
}

inline void answer(int fd, const HttpHandler& handler) {
  // A client that connects and never finishes its request must not keep a thread for ever.
  set_timeout(fd, SO_RCVTIMEO, 5);
  set_timeout(fd, SO_SNDTIMEO, 5);

  // The request may arrive in pieces; its headers end with an empty line. The cap keeps a client
  // that sends endless headers from growing memory without bound.
  constexpr size_t kMaxRequest = 16 * 1024;
  std::string request;
  char buf[2048];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequest) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }

  size_t line_end = request.find("\r\n");
  if (line_end == std::string::npos) {
    ::close(fd);  // nothing usable arrived; there is nobody to answer
    return;
  }
  std::string line = request.substr(0, line_end);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
  std::string method = line.substr(0, sp1);
  std::string target = sp2 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string path = target.substr(0, target.find('?'));

  HttpResponse response;
  std::string extra_headers;
  if (path.empty() || path[0] != '/') {
    response = {400, "text/plain; charset=utf-8", "bad request\n"};
  } else if (method != "GET" && method != "HEAD") {
    response = {405, "text/plain; charset=utf-8", "method not allowed\n"};
    extra_headers = "Allow: GET, HEAD\r\n";
  } else {
    response = handler(path);
  }

  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) +
                     "\r\nContent-Type: " + response.content_type +
                     "\r\nContent-Length: " + std::to_string(response.body.size()) +
                     "\r\nCache-Control: no-store\r\n" + extra_headers +
                     "Connection: close\r\n\r\n";
  if (send_all(fd, head) && method != "HEAD") send_all(fd, response.body);

  // Closing with unread input makes the system reset the connection, which can discard the
  // response before the client has read it; so end our side first and let the client finish.
  ::shutdown(fd, SHUT_WR);
  set_timeout(fd, SO_RCVTIMEO, 1);
  for (size_t drained = 0; drained < kMaxRequest;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace detail

// Answers connections until the listener fails. Each connection gets a thread of its own because
// browsers open spare connections that may stay silent, and those must not hold up the real one.
inline void serve(int listener, const HttpHandler& handler) {
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of resources for now: wait for connections in progress to finish.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      return;
    }
    try {
      std::thread([fd, handler] { detail::answer(fd, handler); }).detach();
    } catch (const std::system_error&) {
      ::close(fd);  // the client sees a closed connection and may try again
    }
  }
}

// The server thread runs until the process ends; there is nothing to stop or join.
inline void serve_in_background(int listener, HttpHandler handler) {
  std::thread([listener, handler = std::move(handler)] { serve(listener, handler); }).detach();
}

}  // namespace bx::demo
