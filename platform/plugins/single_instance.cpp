#include "platform/plugins/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fatal.h"
#include "platform/posix/fd.h"

namespace bx {

using posix::Fd;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "bx-hand-over/1\n";
constexpr size_t kMaxMessageBytes = size_t{1} << 20;
constexpr size_t kMaxArgs = 4096;
constexpr char kAck = 0x06;

// A client that has not finished its message by then is dropped, so that an idle or stuck
// client can hold no more than one of the listener's slots, and only for this long.
constexpr std::chrono::milliseconds kClientTimeout{2000};
// Several clients are served side by side, so a few idle ones never delay a real hand-over; the
// cap keeps the memory of a flood bounded (the rest wait in the backlog).
constexpr size_t kMaxClients = 32;
constexpr int kBacklog = 64;

constexpr std::chrono::milliseconds kRetryPause{50};

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

bool valid_identifier(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
}

// --- message -------------------------------------------------------------------------------

void put_u32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

bool take_u32(std::string_view& in, uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[static_cast<size_t>(i)]);
  in.remove_prefix(4);
  return true;
}

Result<std::string> encode(const HandOver& h) {
  if (h.args.size() > kMaxArgs) return error("too many arguments to hand over");
  std::string out(kMagic);
  put_u32(out, static_cast<uint32_t>(h.args.size() + 1));
  auto add = [&out](const std::string& s) {
    if (s.find('\0') != std::string::npos) return false;
    if (s.size() > kMaxMessageBytes || out.size() + 4 + s.size() > kMaxMessageBytes) return false;
    put_u32(out, static_cast<uint32_t>(s.size()));
    out += s;
    return true;
  };
  if (!add(h.cwd)) return error("the working directory cannot be handed over");
  for (const auto& a : h.args) {
    if (!add(a)) return error("the arguments cannot be handed over (too long or with a NUL byte)");
  }
  return out;
}

// What a later launch sends. Arguments that cannot be framed (too many, too long, a NUL byte) are
// left out rather than failing the launch: that it was launched is what the running instance
// needs to hear.
std::string hand_over_message(const HandOver& mine) {
  if (auto whole = encode(mine)) return *whole;
  if (auto bare = encode(HandOver{mine.cwd, {}})) return *bare;
  return encode(HandOver{}).value();
}

std::optional<HandOver> decode(std::string_view in) {
  if (!in.starts_with(kMagic)) return std::nullopt;
  in.remove_prefix(kMagic.size());
  uint32_t count = 0;
  if (!take_u32(in, count) || count == 0 || count > kMaxArgs + 1) return std::nullopt;
  HandOver h;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t len = 0;
    if (!take_u32(in, len) || len > in.size()) return std::nullopt;
    std::string_view s = in.substr(0, len);
    if (s.find('\0') != std::string_view::npos) return std::nullopt;
    in.remove_prefix(len);
    if (i == 0) {
      h.cwd = std::string(s);
    } else {
      h.args.emplace_back(s);
    }
  }
  if (!in.empty()) return std::nullopt;
  return h;
}

// --- lock and socket -----------------------------------------------------------------------

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) {
    return error("the single-instance socket path is too long: " + quoted(path));
  }
  std::copy(p.begin(), p.end(), addr.sun_path);
  return addr;
}

// The lock descriptor when this process now holds the lock, none when another process does.
Result<std::optional<Fd>> try_lock(const fs::path& lock_path) {
  // The holder removes the lock file just before it lets go; whoever locked that removed file has
  // won nothing, so a lock counts only while the file at the path is still the one locked.
  for (int attempt = 0; attempt < 100; ++attempt) {
    Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
      return error("cannot open the lock file " + quoted(lock_path) + ": " + os_error_text(errno));
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return std::optional<Fd>();
      if (errno == EINTR) continue;
      return error("cannot lock " + quoted(lock_path) + ": " + os_error_text(errno));
    }
    struct stat held {};
    struct stat now {};
    if (::fstat(fd.get(), &held) == 0 && ::lstat(lock_path.c_str(), &now) == 0 &&
        held.st_dev == now.st_dev && held.st_ino == now.st_ino) {
      return std::optional<Fd>(std::move(fd));
    }
  }
  return error("the lock file " + quoted(lock_path) + " keeps being replaced");
}

// Only called while holding the lock, so whatever is at the path belongs to no live instance.
Result<Fd> listen_at(const fs::path& path, const sockaddr_un& addr) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return error("cannot remove the old single-instance socket " + quoted(path) + ": " +
                 os_error_text(errno));
  }
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return error("cannot create the single-instance socket: " + os_error_text(errno));
  // Linux gives the bound file the socket's own mode (less the umask), so the file never exists
  // with wider rights, even for a moment; the chmod below makes sure of it elsewhere.
  (void)::fchmod(s.get(), 0600);
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return error("cannot bind the single-instance socket " + quoted(path) + ": " +
                 os_error_text(errno));
  }
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(s.get(), kBacklog) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return error("cannot listen on the single-instance socket " + quoted(path) + ": " +
                 os_error_text(err));
  }
  return s;
}

// The user of the process at the other end of a connected socket (the listener's as it called
// listen, the client's as it called connect) is this process's user.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// --- the later launch ----------------------------------------------------------------------

enum class Delivery { kDone, kRetry };

// One attempt to connect, send the message and read the acknowledgement. Problems that a retry
// may cure (nobody listening yet, the listener going away) leave their text in problem; reached
// is set once a listener took the connection.
Delivery deliver_once(const sockaddr_un& addr, std::string_view message, Clock::time_point deadline,
                      std::string& problem, bool& reached) {
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) {
    problem = "cannot create a socket: " + os_error_text(errno);
    return Delivery::kRetry;
  }
  // A full backlog gives EAGAIN at once on a non-blocking Unix socket; a blocking connect could
  // wait for ever on a stuck instance.
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    problem = "cannot connect: " + os_error_text(errno);
    return Delivery::kRetry;
  }
  // Whoever listens there must be this user: another account must neither learn this launch's
  // folder and arguments nor make it end without starting.
  if (!peer_is_us(s.get())) {
    problem = "the socket is served by another user";
    return Delivery::kRetry;
  }
  reached = true;
  size_t sent = 0;
  while (sent < message.size()) {
    ssize_t n = ::send(s.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{s.get(), POLLOUT, 0};
      int ready = ::poll(&p, 1, ms_until(deadline));
      if (ready == 0) {
        problem = "the running instance did not read the hand-over";
        return Delivery::kRetry;
      }
      continue;
    }
    problem = "cannot send the hand-over: " + os_error_text(errno);
    return Delivery::kRetry;
  }
  ::shutdown(s.get(), SHUT_WR);
  for (;;) {
    char ack = 0;
    ssize_t n = ::recv(s.get(), &ack, 1, 0);
    if (n == 1 && ack == kAck) return Delivery::kDone;
    if (n == 1 || n == 0) {
      problem = "the running instance closed the connection without taking the hand-over";
      return Delivery::kRetry;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      problem = "no acknowledgement of the hand-over: " + os_error_text(errno);
      return Delivery::kRetry;
    }
    pollfd p{s.get(), POLLIN, 0};
    if (::poll(&p, 1, ms_until(deadline)) == 0) {
      problem = "the running instance did not acknowledge the hand-over";
      return Delivery::kRetry;
    }
  }
}

}  // namespace

// --- the first instance --------------------------------------------------------------------

struct SingleInstance::State {
  fs::path socket_path;
  fs::path lock_path;
  Fd lock;
  Fd listener;
  Fd wake_read;  // readable once the destructor asks the listener thread to end
  Fd wake_write;
  std::function<bool(HandOver)> on_hand_over;
  std::thread thread;

  std::mutex mutex;
  bool stopping = false;     // the owner has gone: no callback starts, and none is answered
  bool in_callback = false;  // the listener thread is inside on_hand_over

  void serve();
  // Runs the callback unless the owner has gone; answers the client when it accepted.
  void hand_over(int client, HandOver h);
  bool stopped();
};

namespace {

struct Client {
  Fd fd;
  std::string received;
  Clock::time_point deadline;
  bool finished = false;
};

// Reads what is there; true once the client is done with (answered or dropped).
bool read_client(Client& c, SingleInstance::State& state) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      c.received.append(buf, static_cast<size_t>(n));
      if (c.received.size() > kMaxMessageBytes) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return false;
    if (n < 0) return true;
    // End of the message: the client half-closed and waits for the answer.
    std::optional<HandOver> h = decode(c.received);
    if (!h) return true;
    c.received.clear();
    c.received.shrink_to_fit();
    state.hand_over(c.fd.get(), std::move(*h));
    return true;
  }
}

}  // namespace

void SingleInstance::State::hand_over(int client, HandOver h) {
  {
    std::lock_guard lock(mutex);
    if (stopping) return;
    in_callback = true;
  }
  const bool taken = on_hand_over(std::move(h));
  std::lock_guard lock(mutex);
  in_callback = false;
  // Unanswered, the later launch tries again, and becomes the first instance once this one has
  // gone.
  if (taken && !stopping) (void)::send(client, &kAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool SingleInstance::State::stopped() {
  std::lock_guard lock(mutex);
  return stopping;
}

void SingleInstance::State::serve() {
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  Clock::time_point accept_again{};  // after running out of descriptors, wait a moment
  for (;;) {
    const Clock::time_point now = Clock::now();
    const bool accepting = clients.size() < kMaxClients && now >= accept_again;
    fds.clear();
    fds.push_back({wake_read.get(), POLLIN, 0});
    fds.push_back({accepting ? listener.get() : -1, POLLIN, 0});
    Clock::time_point next = Clock::time_point::max();
    for (const Client& c : clients) {
      fds.push_back({c.fd.get(), POLLIN, 0});
      next = std::min(next, c.deadline);
    }
    if (!accepting && clients.size() < kMaxClients) next = std::min(next, accept_again);
    const int timeout = next == Clock::time_point::max() ? -1 : ms_until(next);
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ENOMEM) continue;
      fatal("the single-instance listener cannot wait: " + os_error_text(errno));
    }
    if (fds[0].revents != 0) return;

    const size_t polled = clients.size();
    for (size_t i = 0; i < polled; ++i) {
      Client& c = clients[i];
      if (fds[i + 2].revents != 0) c.finished = read_client(c, *this);
      if (!c.finished && Clock::now() >= c.deadline) c.finished = true;
    }
    std::erase_if(clients, [](const Client& c) { return c.finished; });
    if (stopped()) return;

    if (fds[1].revents == 0) continue;
    while (clients.size() < kMaxClients) {
      Fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          accept_again = Clock::now() + std::chrono::milliseconds(100);
        }
        break;
      }
      if (!peer_is_us(fd.get())) continue;
      clients.push_back(Client{std::move(fd), {}, Clock::now() + kClientTimeout});
    }
  }
}

SingleInstance::SingleInstance(std::shared_ptr<State> state) : state_(std::move(state)) {}

SingleInstance::~SingleInstance() {
  bool answering = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    answering = state_->in_callback;
  }
  if (state_->thread.joinable()) {
    const char byte = 1;
    while (::write(state_->wake_write.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    if (answering) {
      // The thread holds the state; its descriptors close when it ends (or with the process).
      state_->thread.detach();
    } else {
      state_->thread.join();
    }
  }
  if (!answering) state_->listener.reset();
  ::unlink(state_->socket_path.c_str());
  // Removed while still locked; a process that opened this file meanwhile sees that it is gone
  // once it gets the lock and tries again with a new one.
  ::unlink(state_->lock_path.c_str());
  if (!answering) state_->lock.reset();
}

const fs::path& SingleInstance::socket_path() const { return state_->socket_path; }

Result<SingleInstance::Launch> SingleInstance::start(std::string_view identifier,
                                                     const HandOver& mine,
                                                     std::function<bool(HandOver)> on_hand_over,
                                                     const SingleInstanceOptions& options) {
  auto path = single_instance_socket_path(identifier);
  if (!path) return path.error();
  auto addr = socket_address(*path);
  if (!addr) return addr.error();
  std::optional<std::string> message;  // made once it is needed: a first instance never sends
  const fs::path lock_path = path->native() + ".lock";

  // The later launch keeps trying this long: the first instance may hold the lock and still be
  // binding, or be on its way out and about to let go of the lock, or be busy.
  const Clock::time_point deadline = Clock::now() + options.hand_over_limit;
  std::string problem = "no instance answered";
  bool reached = false;
  for (;;) {
    auto lock = try_lock(lock_path);
    if (!lock) return lock.error();
    if (lock->has_value()) {
      auto listener = listen_at(*path, *addr);
      if (!listener) return listener.error();
      int wake[2];
      if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::unlink(path->c_str());
        return error("cannot create the single-instance wake-up pipe: " + os_error_text(errno));
      }
      auto state = std::make_shared<State>();
      state->socket_path = *path;
      state->lock_path = lock_path;
      state->lock = std::move(**lock);
      state->listener = std::move(*listener);
      state->wake_read = Fd(wake[0]);
      state->wake_write = Fd(wake[1]);
      state->on_hand_over = std::move(on_hand_over);
      // Owned before the thread starts, so that a failed start still cleans up everything.
      std::unique_ptr<SingleInstance> self(new SingleInstance(state));
      State* s = state.get();
      try {
        // The thread shares the state, so that it may outlive its owner (see the destructor).
        s->thread = std::thread(
            [state] { run_thread_body("single-instance", [&state] { state->serve(); }); });
      } catch (const std::system_error& e) {
        return error(std::string("cannot start the single-instance listener: ") + e.what());
      }
      return Launch{Role::kFirst, std::move(self)};
    }
    // Given up only here, right after seeing the lock still held: an instance that went away
    // meanwhile is replaced by this launch instead.
    if (Clock::now() >= deadline) {
      if (reached) return Launch{Role::kNotAnswered, nullptr};
      return error("no running instance could be reached on " + quoted(*path) + ": " + problem);
    }
    if (!message) message = hand_over_message(mine);
    if (deliver_once(*addr, *message, deadline, problem, reached) == Delivery::kDone) {
      return Launch{Role::kHandedOver, nullptr};
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(
        kRetryPause, std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero())));
  }
}

namespace {

bool fits_socket_address(const fs::path& p) {
  return p.native().size() < sizeof(sockaddr_un{}.sun_path);
}

// A folder that only this user can reach: a real folder (not a link), owned by the user, with no
// permission for the group or others.
bool private_folder(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 0077) == 0;
}

}  // namespace

Result<fs::path> single_instance_socket_path(std::string_view identifier) {
  if (!valid_identifier(identifier)) {
    return error("not a usable single-instance identifier: \"" + std::string(identifier) + "\"");
  }
  const std::string file = std::string(identifier) + ".sock";
  const uid_t euid = ::geteuid();
  // The runtime folder is used only when it is what it should be, the user's own and private:
  // the variable may be stale or mistaken, and name a folder that another account controls.
  // Without the variable (a plain shell, su or cron) the user's usual runtime folder is taken,
  // where the desktop session's instance listens.
  const char* xdg = ::getenv("XDG_RUNTIME_DIR");
  const fs::path runtime = xdg != nullptr && xdg[0] == '/'
                               ? fs::path(xdg)
                               : fs::path("/run/user") / std::to_string(euid);
  if (private_folder(runtime) && fits_socket_address(runtime / file)) return runtime / file;

  const char* tmp = ::getenv("TMPDIR");
  const fs::path base = tmp != nullptr && tmp[0] == '/' ? fs::path(tmp) : fs::path("/tmp");
  const fs::path dir = base / (std::string(identifier) + "-" + std::to_string(euid));

  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return error("cannot create the folder " + quoted(dir) + ": " + os_error_text(errno));
  }
  // Opened without following a link, then checked and fixed through the descriptor, so nobody can
  // swap the folder between the check and the fix.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return error("refusing " + quoted(dir) + ": it is not a folder (a symbolic link or a file)");
    }
    return error("cannot open the folder " + quoted(dir) + ": " + os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return error("cannot examine the folder " + quoted(dir) + ": " + os_error_text(errno));
  }
  if (st.st_uid != euid) {
    return error("refusing " + quoted(dir) + ": it belongs to another user");
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return error("cannot make the folder " + quoted(dir) + " private: " + os_error_text(errno));
  }
  if (!fits_socket_address(dir / file)) {
    return error("the single-instance socket path is too long: " + quoted(dir / file));
  }
  return dir / file;
}

}  // namespace bx
