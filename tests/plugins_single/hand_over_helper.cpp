// A later (or racing) launch for the single-instance tests, run as a real second process.
//
//   hand_over_helper hand-over <identifier> [args...]
//     Hands its working directory and the args over; ends with 0 when handed over, 1 when it
//     found no running instance (it became the first itself), 2 on an error, 3 when the running
//     instance did not answer.
//   hand_over_helper hold <identifier>
//   hand_over_helper race <identifier>
//     ("race" first waits for one line on standard input, so that many can start together.)
//     Prints "handed" and ends with 0 after a hand-over; or prints "first", keeps listening until
//     standard input ends, then prints "received <count>" and ends with 0; or prints "error ...".
//   With BX_TEST_DATA_DIR set, these three run with that data folder; BX_TEST_NO_LOCKS_UNDER takes
//   the locks away under a folder (no_locks.cpp). As the program does, they keep the environment
//   they were started with; BX_TEST_LATER_RUNTIME_DIR is then put into XDG_RUNTIME_DIR, as a
//   library may change the environment while the program runs.
//   hand_over_helper foreign-listener <socket path> [<lock path>]
//     (run as root) Locks the lock file ("<socket path>.lock" unless given), writes the socket
//     path into it as a running
//     instance does, binds the socket, then becomes the user "nobody" and listens there: a
//     listener of another account. Prints "listening", acknowledges every hand-over until
//     standard input ends, then prints "received <count>".
//   hand_over_helper foreign-client <socket path>
//     (run as root) Becomes the user "nobody", sends a well-formed hand-over and prints
//     "answered" when it was acknowledged, "dropped" when the connection ended without.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/plugins/single_instance.h"
#include "platform/posix/environment.h"

namespace {

void say(const std::string& line) {
  std::string out = line + "\n";
  (void)!::write(1, out.data(), out.size());
}

void drain_stdin(bool one_line) {
  char c;
  while (::read(0, &c, 1) == 1) {
    if (one_line && c == '\n') return;
  }
}

std::string working_directory() {
  std::vector<char> buf(4096);
  return ::getcwd(buf.data(), buf.size()) != nullptr ? std::string(buf.data()) : std::string();
}

constexpr uid_t kNobody = 65534;

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  return addr;
}

bool become_nobody() { return ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0; }

std::string read_to_end(int fd) {
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  return all;
}

int foreign_listener(const std::string& path, const std::string& lock_path) {
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  const std::string record = path + "\n";
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0 || ::ftruncate(lock, 0) != 0 ||
      ::write(lock, record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
    say("error cannot take " + lock_path);
    return 2;
  }
  ::unlink(path.c_str());
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = address_of(path);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    say("error cannot bind " + path);
    return 2;
  }
  // The peer's user that a client sees is the one of the process as it called listen.
  if (!become_nobody() || ::listen(s, 16) != 0) {
    say("error cannot listen as another user");
    return 2;
  }
  say("listening");
  int received = 0;
  for (;;) {
    pollfd p[2] = {{0, POLLIN, 0}, {s, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[0].revents != 0) {
      char c;
      if (::read(0, &c, 1) <= 0) break;
    }
    if (p[1].revents != 0) {
      int client = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (read_to_end(client).starts_with("bx-hand-over/1\n")) {
        ++received;
        const char ack = 0x06;
        (void)!::write(client, &ack, 1);
      }
      ::close(client);
    }
  }
  say("received " + std::to_string(received));
  return 0;
}

int foreign_client(const std::string& path) {
  if (!become_nobody()) {
    say("error cannot become another user");
    return 2;
  }
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = address_of(path);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    say("error cannot connect");
    return 2;
  }
  // One string, the working directory "/".
  const std::string message = std::string("bx-hand-over/1\n") + std::string("\0\0\0\1", 4) +
                              std::string("\0\0\0\1", 4) + "/";
  // A listener that drops this client may do so before the write: that is an answer too, not a
  // reason to die of SIGPIPE.
  (void)!::send(s, message.data(), message.size(), MSG_NOSIGNAL);
  ::shutdown(s, SHUT_WR);
  char c = 0;
  say(::read(s, &c, 1) == 1 ? "answered" : "dropped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  if (mode == "foreign-listener") {
    return foreign_listener(argv[2], argc > 3 ? argv[3] : std::string(argv[2]) + ".lock");
  }
  if (mode == "foreign-client") return foreign_client(argv[2]);
  bx::posix::freeze_environment();
  if (const char* later = ::getenv("BX_TEST_LATER_RUNTIME_DIR")) {
    ::setenv("XDG_RUNTIME_DIR", later, 1);
  }
  bx::HandOver mine{working_directory(), std::vector<std::string>(argv + 3, argv + argc)};
  std::atomic<int> received{0};
  if (mode == "race") drain_stdin(true);

  bx::SingleInstanceOptions options;
  if (const char* data = ::getenv("BX_TEST_DATA_DIR")) options.data_dir = data;
  auto r = bx::SingleInstance::start(
      argv[2], mine,
      [&](bx::HandOver) {
        ++received;
        return true;
      },
      options);
  if (!r) {
    say("error " + r.error().text);
    return 2;
  }
  if (r->role == bx::SingleInstance::Role::kHandedOver) {
    if (mode != "hand-over") say("handed");
    return 0;
  }
  if (r->role == bx::SingleInstance::Role::kNotAnswered) {
    say("not answered");
    return 3;
  }
  if (mode == "hand-over") return 1;
  say("first");
  drain_stdin(false);
  say("received " + std::to_string(received.load()));
  return 0;
}
