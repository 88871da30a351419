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
#include "platform/posix/fs.h"
#include "platform/posix/io.h"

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

// Where an earlier name is taken by another account (or is not what it should be), the next one
// is tried: "<stem>", "<stem>-2", "<stem>-3", ...
constexpr int kNameChoices = 16;

std::string numbered(std::string_view stem, int choice) {
  return std::string(stem) + (choice == 0 ? "" : "-" + std::to_string(choice + 1));
}

bool fits_socket_address(const fs::path& p) {
  return p.native().size() < sizeof(sockaddr_un{}.sun_path);
}

enum class LockState {
  kTaken,    // this process holds the lock now
  kBusy,     // another process holds it: the descriptor is open for reading its record
  kForeign,  // not a regular file of this user: neither locked nor read, the next name is tried
};

struct LockFile {
  LockState state = LockState::kForeign;
  Fd fd;
  fs::path path;
};

// Opens the lock file (created private) and tries to lock it without waiting.
Result<LockFile> try_lock(const fs::path& lock_path) {
  // The holder removes the lock file just before it lets go; whoever locked that removed file has
  // won nothing, so a lock counts only while the file at the path is still the one locked.
  for (int attempt = 0; attempt < 100; ++attempt) {
    Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd) {
      const int err = errno;
      // A link, a folder, a socket, or a file of another account that this user may not open.
      struct stat there {};
      if (err == ELOOP || err == EISDIR || err == ENXIO ||
          (err == EACCES && ::lstat(lock_path.c_str(), &there) == 0 &&
           there.st_uid != ::geteuid())) {
        return LockFile{LockState::kForeign, Fd(), lock_path};
      }
      return error("cannot open the lock file " + quoted(lock_path) + ": " + os_error_text(err));
    }
    struct stat held {};
    if (::fstat(fd.get(), &held) != 0) {
      return error("cannot examine the lock file " + quoted(lock_path) + ": " +
                   os_error_text(errno));
    }
    // Whoever owns the file may hold its lock and write its record.
    if (!S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) {
      return LockFile{LockState::kForeign, Fd(), lock_path};
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return LockFile{LockState::kBusy, std::move(fd), lock_path};
      if (errno == EINTR) continue;
      return error("cannot lock " + quoted(lock_path) + ": " + os_error_text(errno));
    }
    struct stat now {};
    if (::lstat(lock_path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino) {
      return LockFile{LockState::kTaken, std::move(fd), lock_path};
    }
  }
  return error("the lock file " + quoted(lock_path) + " keeps being replaced");
}

// The first of the numbered lock files that is this user's, taken or busy; choice tells which.
Result<LockFile> first_own_lock(const std::function<fs::path(int)>& path_of, int& choice) {
  for (choice = 0; choice < kNameChoices; ++choice) {
    auto lock = try_lock(path_of(choice));
    if (!lock || lock->state != LockState::kForeign) return lock;
  }
  return error("refusing the lock files " + quoted(path_of(0)) + " to " +
               quoted(path_of(kNameChoices - 1)) + ": none of them is this user's own file");
}

// The running instance writes where it listens into the lock file that it holds, as one line; a
// later launch that finds the lock busy reads it there, whatever socket folder its own
// environment would have chosen.
Status write_record(const Fd& lock, const fs::path& socket) {
  const std::string line = socket.native() + "\n";
  if (::ftruncate(lock.get(), 0) != 0 ||
      ::pwrite(lock.get(), line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
    return error("cannot record the single-instance socket: " + os_error_text(errno));
  }
  return {};
}

// None while the running instance has not written it yet (it does once it listens).
std::optional<fs::path> read_record(const Fd& lock) {
  char buf[512];
  const ssize_t n = ::pread(lock.get(), buf, sizeof buf, 0);
  if (n <= 1) return std::nullopt;
  std::string_view line(buf, static_cast<size_t>(n));
  if (!line.ends_with('\n')) return std::nullopt;
  line.remove_suffix(1);
  if (!line.starts_with('/') || line.find_first_of(std::string_view("\n\0", 2)) != line.npos) {
    return std::nullopt;
  }
  return fs::path(std::string(line));
}

// Only called while holding the lock of the socket's name, so whatever is at the path belongs to
// no live instance.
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
      int ready = ::poll(&p, 1, posix::poll_timeout_until(deadline));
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
    if (::poll(&p, 1, posix::poll_timeout_until(deadline)) == 0) {
      problem = "the running instance did not acknowledge the hand-over";
      return Delivery::kRetry;
    }
  }
}

}  // namespace

// --- the first instance --------------------------------------------------------------------

struct SingleInstance::State {
  fs::path socket_path;
  LockFile instance_lock;  // decides which launch is the running instance
  LockFile socket_lock;    // owns the socket's name; none when the instance lock does that too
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
    const int timeout = next == Clock::time_point::max() ? -1 : posix::poll_timeout_until(next);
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
    (void)posix::write_all(state_->wake_write.get(), std::string_view("\1", 1));
    if (answering) {
      // The thread holds the state; its descriptors close when it ends (or with the process).
      state_->thread.detach();
    } else {
      state_->thread.join();
    }
  }
  if (!answering) state_->listener.reset();
  ::unlink(state_->socket_path.c_str());
  // Removed while still locked; a process that opened one of these files meanwhile sees that it
  // is gone once it gets the lock and tries again with a new one.
  for (LockFile* lock : {&state_->socket_lock, &state_->instance_lock}) {
    if (!lock->fd) continue;
    ::unlink(lock->path.c_str());
    if (!answering) lock->fd.reset();
  }
}

const fs::path& SingleInstance::socket_path() const { return state_->socket_path; }

namespace {

// The socket's name when the instance lock lives in the data folder: the first of the folder's
// numbered names whose own lock this process gets. Another instance, of another data folder,
// may listen under the first name.
Result<std::pair<fs::path, LockFile>> claim_socket_name(const fs::path& folder,
                                                        std::string_view identifier) {
  for (int choice = 0; choice < kNameChoices; ++choice) {
    const fs::path socket = folder / (numbered(identifier, choice) + ".sock");
    if (!fits_socket_address(socket)) break;
    auto lock = try_lock(socket.native() + ".lock");
    if (!lock) return lock.error();
    if (lock->state == LockState::kTaken) return std::pair{socket, std::move(*lock)};
  }
  return error("no free name for the single-instance socket in " + quoted(folder));
}

}  // namespace

Result<SingleInstance::Launch> SingleInstance::start(std::string_view identifier,
                                                     const HandOver& mine,
                                                     std::function<bool(HandOver)> on_hand_over,
                                                     const SingleInstanceOptions& options) {
  if (!valid_identifier(identifier)) {
    return error("not a usable single-instance identifier: \"" + std::string(identifier) + "\"");
  }
  // The folder where this launch would listen. With a data folder it is looked for only once
  // this launch is to be the instance: a later launch finds the running one without it.
  fs::path folder;
  auto find_folder = [&]() -> Status {
    auto preferred = single_instance_socket_path(identifier);
    if (!preferred) return preferred.error();
    folder = preferred->parent_path();
    return {};
  };
  if (options.data_dir) {
    // Private before the lock goes into it; refused when another account owns it.
    if (Status s = posix::create_private_dir(*options.data_dir); !s) {
      return error("cannot use the data folder " + quoted(*options.data_dir) + ": " +
                   s.error().text);
    }
  } else if (Status s = find_folder(); !s) {
    return s.error();
  }
  // With a data folder, its lock decides, so that launches in different environments (with and
  // without XDG_RUNTIME_DIR, say) still share one instance. Without, the socket's own lock does.
  auto instance_lock_path = [&](int choice) -> fs::path {
    return options.data_dir ? *options.data_dir / (numbered("single-instance", choice) + ".lock")
                            : folder / (numbered(identifier, choice) + ".sock.lock");
  };
  std::optional<std::string> message;  // made once it is needed: a first instance never sends

  // The later launch keeps trying this long: the first instance may hold the lock and still be
  // binding, or be on its way out and about to let go of the lock, or be busy.
  const Clock::time_point deadline = Clock::now() + options.hand_over_limit;
  std::string problem = "no instance answered";
  bool reached = false;
  for (;;) {
    int choice = 0;
    auto lock = first_own_lock(std::function<fs::path(int)>(instance_lock_path), choice);
    if (!lock) return lock.error();
    if (lock->state == LockState::kTaken) {
      // A record left by an instance that died must not be read while this one gets ready.
      if (::ftruncate(lock->fd.get(), 0) != 0) {
        return error("cannot clear " + quoted(lock->path) + ": " + os_error_text(errno));
      }
      auto state = std::make_shared<State>();
      state->instance_lock = std::move(*lock);
      if (options.data_dir) {
        if (Status s = find_folder(); !s) return s.error();
        auto claimed = claim_socket_name(folder, identifier);
        if (!claimed) return claimed.error();
        state->socket_path = claimed->first;
        state->socket_lock = std::move(claimed->second);
      } else {
        state->socket_path = folder / (numbered(identifier, choice) + ".sock");
      }
      auto addr = socket_address(state->socket_path);
      if (!addr) return addr.error();
      auto listener = listen_at(state->socket_path, *addr);
      if (!listener) return listener.error();
      state->listener = std::move(*listener);
      for (const LockFile* held : {&state->instance_lock, &state->socket_lock}) {
        if (!held->fd) continue;
        if (Status s = write_record(held->fd, state->socket_path); !s) {
          ::unlink(state->socket_path.c_str());
          return s.error();
        }
      }
      int wake[2];
      if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::unlink(state->socket_path.c_str());
        return error("cannot create the single-instance wake-up pipe: " + os_error_text(errno));
      }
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
        return error("cannot start the single-instance listener: " +
                     os_error_text(e.code().value()));
      }
      return Launch{Role::kFirst, std::move(self)};
    }
    // Given up only here, right after seeing the lock still held: an instance that went away
    // meanwhile is replaced by this launch instead.
    if (Clock::now() >= deadline) {
      if (reached) return Launch{Role::kNotAnswered, nullptr};
      return error("no running instance could be reached (its lock is " + quoted(lock->path) +
                   "): " + problem);
    }
    const std::optional<fs::path> where = read_record(lock->fd);
    auto addr = where ? socket_address(*where) : Result<sockaddr_un>(error("not listening yet"));
    if (!addr) {
      problem = "the running instance does not listen yet";
    } else {
      if (!message) message = hand_over_message(mine);
      if (deliver_once(*addr, *message, deadline, problem, reached) == Delivery::kDone) {
        return Launch{Role::kHandedOver, nullptr};
      }
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(
        kRetryPause, std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero())));
  }
}

namespace {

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
  const std::string stem = std::string(identifier) + "-" + std::to_string(euid);
  // Anyone may create a name in a shared temporary folder first: a name that is not this user's
  // own folder is passed over for the next one.
  for (int choice = 0; choice < kNameChoices; ++choice) {
    const fs::path dir = base / numbered(stem, choice);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return error("cannot create the folder " + quoted(dir) + ": " + os_error_text(errno));
    }
    // Opened without following a link, then checked and fixed through the descriptor, so nobody
    // can swap the folder between the check and the fix.
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      if (errno == ELOOP || errno == ENOTDIR || errno == EACCES) continue;
      return error("cannot open the folder " + quoted(dir) + ": " + os_error_text(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      return error("cannot examine the folder " + quoted(dir) + ": " + os_error_text(errno));
    }
    if (st.st_uid != euid) continue;
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
      return error("cannot make the folder " + quoted(dir) + " private: " + os_error_text(errno));
    }
    if (!fits_socket_address(dir / file)) {
      return error("the single-instance socket path is too long: " + quoted(dir / file));
    }
    return dir / file;
  }
  return error("refusing " + quoted(base / numbered(stem, 0)) + " and the next " +
               std::to_string(kNameChoices - 1) +
               " names: none is a folder of this user (symbolic links, files or other users')");
}

}  // namespace bx
