#include "tests/gui/devtools.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string_view>

namespace bx::guitest {
namespace {

class Connection {
 public:
  explicit Connection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // A stuck engine fails one call, which the caller's poll retries, instead of the whole run.
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return fd_ >= 0; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until at least n bytes are buffered.
  bool fill(size_t n) {
    char buf[4096];
    while (in_.size() < n) {
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) return false;
      in_.append(buf, static_cast<size_t>(got));
    }
    return true;
  }

  // Everything up to and including delimiter, taken out of the buffer.
  std::optional<std::string> take_through(std::string_view delimiter) {
    for (;;) {
      size_t at = in_.find(delimiter);
      if (at != std::string::npos) {
        std::string head = in_.substr(0, at + delimiter.size());
        in_.erase(0, head.size());
        return head;
      }
      if (!fill(in_.size() + 1)) return std::nullopt;
    }
  }

  std::string take(size_t n) {
    std::string out = in_.substr(0, n);
    in_.erase(0, n);
    return out;
  }

  std::string take_rest() {
    while (fill(in_.size() + 1)) {
    }
    return take(in_.size());
  }

  const std::string& buffered() const { return in_; }

 private:
  int fd_ = -1;
  std::string in_;
};

std::string request(std::string_view path, int port, std::string_view extra_headers) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\n" + std::string(extra_headers) + "\r\n";
}

bool status_is(const std::string& head, std::string_view code) {
  size_t space = head.find(' ');
  return space != std::string::npos && head.compare(space + 1, code.size(), code) == 0;
}

// The engine may keep the connection open after its answer, so the body's length is taken from
// the head when it is given.
std::string body(Connection& c, const std::string& head) {
  std::string lower;
  for (char ch : head)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return c.take_rest();
  size_t length = std::stoul(lower.substr(at + 17));
  if (!c.fill(length)) return "";
  return c.take(length);
}

std::string masked_text_frame(std::string_view text) {
  // Servers insist that clients mask; which key is used does not matter to them.
  static constexpr unsigned char kMask[4] = {0x5a, 0x13, 0xc7, 0x2e};
  std::string frame;
  frame.push_back(static_cast<char>(0x81));  // the whole message, as text
  if (text.size() < 126) {
    frame.push_back(static_cast<char>(0x80 | text.size()));
  } else {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>((text.size() >> 8) & 0xff));
    frame.push_back(static_cast<char>(text.size() & 0xff));
  }
  frame.append(reinterpret_cast<const char*>(kMask), sizeof kMask);
  for (size_t i = 0; i < text.size(); ++i)
    frame.push_back(static_cast<char>(text[i] ^ kMask[i % 4]));
  return frame;
}

// One whole message from the server (which never masks), fragments joined.
std::optional<std::string> read_message(Connection& c) {
  std::string message;
  for (;;) {
    if (!c.fill(2)) return std::nullopt;
    auto byte = [&](size_t i) { return static_cast<unsigned char>(c.buffered()[i]); };
    unsigned char first = byte(0);
    uint64_t length = byte(1) & 0x7f;
    size_t header = 2;
    if (length == 126) {
      if (!c.fill(4)) return std::nullopt;
      length = (uint64_t{byte(2)} << 8) | byte(3);
      header = 4;
    } else if (length == 127) {
      if (!c.fill(10)) return std::nullopt;
      length = 0;
      for (size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
      header = 10;
    }
    if (!c.fill(header + length)) return std::nullopt;
    c.take(header);
    std::string payload = c.take(length);
    int opcode = first & 0x0f;
    if (opcode == 0x8) return std::nullopt;        // the server closed
    if (opcode == 0x9 || opcode == 0xA) continue;  // the engine does not ping; skip all the same
    message += payload;
    if (first & 0x80) return message;
  }
}

// Takes the port's name in the abstract socket namespace for as long as this process lives: a
// test picking the same port meanwhile finds the name taken. The kernel lets it go as the process
// ends, whatever way it ends.
bool reserve(int port) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  const std::string text = "bx-test-port-" + std::to_string(port);
  std::copy(text.begin(), text.end(), name.sun_path + 1);  // sun_path[0] == 0: abstract
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&name), length) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor is kept open on purpose
}

}  // namespace

std::optional<PageTarget> devtools_page(int port) {
  Connection c(port);
  if (!c.ok() || !c.send(request("/json/list", port, "Connection: close\r\n"))) {
    return std::nullopt;
  }
  auto head = c.take_through("\r\n\r\n");
  if (!head || !status_is(*head, "200")) return std::nullopt;
  auto list = nlohmann::json::parse(body(c, *head), nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) return std::nullopt;
  for (const auto& target : list) {
    if (target.value("type", "") != "page") continue;
    std::string socket = target.value("webSocketDebuggerUrl", "");
    size_t path = socket.find('/', socket.find("://") + 3);
    if (socket.rfind("ws://", 0) != 0 || path == std::string::npos) continue;
    return PageTarget{target.value("url", ""), target.value("title", ""), socket.substr(path)};
  }
  return std::nullopt;
}

std::optional<nlohmann::json> devtools_call(int port, const std::string& method,
                                            const nlohmann::json& params) {
  auto page = devtools_page(port);
  if (!page) return std::nullopt;
  Connection c(port);
  if (!c.ok()) return std::nullopt;
  // No Origin header: the engine accepts debugger connections from clients that send none.
  if (!c.send(request(page->socket_path, port,
                      "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n"))) {
    return std::nullopt;
  }
  auto head = c.take_through("\r\n\r\n");
  if (!head || !status_is(*head, "101")) return std::nullopt;
  nlohmann::json call = {{"id", 1}, {"method", method}, {"params", params}};
  if (!c.send(masked_text_frame(call.dump()))) return std::nullopt;
  for (;;) {
    auto message = read_message(c);
    if (!message) return std::nullopt;
    auto answer = nlohmann::json::parse(*message, nullptr, /*allow_exceptions=*/false);
    if (!answer.is_object() || answer.value("id", 0) != 1) continue;  // an event, not the answer
    if (!answer.contains("result")) return std::nullopt;
    return answer["result"];
  }
}

std::optional<nlohmann::json> devtools_evaluate(int port, const std::string& expression) {
  auto result = devtools_call(port, "Runtime.evaluate",
                              {{"expression", expression}, {"returnByValue", true}});
  if (!result || result->contains("exceptionDetails")) return std::nullopt;
  const auto& value = result->value("result", nlohmann::json::object());
  if (!value.contains("value")) return std::nullopt;
  return value["value"];
}

int pick_loopback_port() {
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<int> below_ephemeral(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = below_ephemeral(random);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free && reserve(port)) return port;
  }
  return -1;
}

}  // namespace bx::guitest
