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
#include "platform/plugins/single_instance/client.h"
#include "platform/plugins/single_instance/folders.h"
#include "platform/plugins/single_instance/hand_over.h"
#include "platform/plugins/single_instance/lock_files.h"
#include "platform/plugins/single_instance/socket.h"
#include "platform/posix/environment.h"
#include "platform/posix/fd.h"
#include "platform/posix/fs.h"
#include "platform/posix/io.h"

namespace bx {

using namespace single_instance;
using posix::Fd;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// A client that has not finished its message by then is dropped, so that an idle or stuck
// client can hold no more than one of the listener's slots, and only for this long.
constexpr std::chrono::milliseconds kClientTimeout{2000};
// Several clients are served side by side, so a few idle ones never delay a real hand-over; the
// cap keeps the memory of a flood bounded (the rest wait in the backlog).
constexpr size_t kMaxClients = 32;
constexpr int kBacklog = 64;

constexpr std::chrono::milliseconds kRetryPause{50};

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

}  // namespace

// --- the first instance --------------------------------------------------------------------

struct SingleInstance::State {
  // What the instance was started with.
  std::string identifier;
  std::optional<fs::path> data_dir;
  std::string local_lock_name;  // where the data folder takes no locks
  BeforeLock before_lock;
  std::chrono::milliseconds socket_check_interval{60000};

  // Set up before the listener thread starts; afterwards changed by that thread alone, under the
  // mutex, when it listens anew.
  LockFile instance_lock;  // decides which launch is the running instance
  LockFile record;         // where the data folder takes no locks: its file, naming instance_lock
  LockFile socket_lock;    // owns the socket's name; none when the instance lock does that too
  fs::path socket_path;
  dev_t bound_dev = 0;  // the socket file as bound, to tell it from one put there since
  ino_t bound_ino = 0;
  bool bound = false;
  std::vector<fs::path> fresh_folders;  // made for this instance, removed when it ends
  Fd listener;

  Fd wake_read;  // readable once the destructor asks the listener thread to end
  Fd wake_write;
  std::function<bool(HandOver)> on_hand_over;
  std::thread thread;

  mutable std::mutex mutex;
  bool stopping = false;     // the owner has gone: no callback starts, and none is answered
  bool in_callback = false;  // the listener thread is inside on_hand_over

  void serve();
  // Runs the callback unless the owner has gone; answers the client when it accepted.
  void hand_over(int client, HandOver h);
  bool stopped();

  // Takes a socket name and listens there: in the folder of a stand-in lock, else in the folder
  // it listened in while that is still a private folder, else in the runtime folder, else in a
  // fresh private folder.
  Status listen_in_a_folder();
  // Binds the socket at socket_path, whose name this instance holds, and records it.
  Status bind_and_record();
  // Listens again when the socket file has gone (or was replaced).
  void check_socket();
  // Removes the socket, the lock files and the folders made for them: whatever is still this
  // instance's own at its path.
  void remove_files();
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
    ssize_t n = posix::read_some(c.fd.get(), buf, sizeof buf);
    if (n > 0) {
      c.received.append(buf, static_cast<size_t>(n));
      if (c.received.size() > kMaxMessageBytes) return true;
      continue;
    }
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

Status SingleInstance::State::bind_and_record() {
  auto addr = socket_address(socket_path);
  if (!addr) return addr.error();
  auto fd = listen_at(socket_path, *addr);
  if (!fd) return fd.error();
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) != 0) {
    return error("cannot examine the single-instance socket " + quoted(socket_path) + ": " +
                 os_error_text(errno));
  }
  listener = std::move(*fd);
  bound = true;
  bound_dev = st.st_dev;
  bound_ino = st.st_ino;
  for (const LockFile* held : {&instance_lock, &socket_lock}) {
    if (!held->fd) continue;
    if (Status s = write_record(held->fd, {socket_path}); !s) return s;
  }
  if (record.fd) return write_record(record.fd, {socket_path, instance_lock.path});
  return {};
}

Status SingleInstance::State::listen_in_a_folder() {
  // Without a data folder the socket's name goes with the instance lock's.
  if (!data_dir) return bind_and_record();
  fs::path folder;
  if (record.fd) {
    folder = instance_lock.path.parent_path();
  } else if (!socket_path.empty() && private_folder(socket_path.parent_path())) {
    folder = socket_path.parent_path();
  } else if (auto runtime = runtime_folder(identifier)) {
    folder = *runtime;
  } else {
    auto fresh = make_fresh_folder(identifier);
    if (!fresh) return fresh.error();
    fresh_folders.push_back(*fresh);
    folder = *fresh;
  }
  auto claimed = claim_socket_name(folder, identifier, before_lock);
  if (!claimed) return claimed.error();
  socket_path = claimed->first;
  socket_lock = std::move(claimed->second);
  return bind_and_record();
}

void SingleInstance::State::check_socket() {
  std::lock_guard lock(mutex);
  if (stopping) return;
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) == 0 && bound && st.st_dev == bound_dev &&
      st.st_ino == bound_ino) {
    return;
  }
  if (!data_dir) {
    // The socket's name is the instance lock's: once that file has gone too, another launch may
    // be the running instance by now, and owns the name.
    if (still_at(instance_lock.path, instance_lock.fd)) (void)bind_and_record();
    return;
  }
  if (record.fd && !still_at(instance_lock.path, instance_lock.fd)) {
    // The stand-in lock went with its folder. Taken again, unless another launch has become the
    // instance meanwhile; then that one listens, and this one no longer.
    auto local = take_local_lock(identifier, local_lock_name, before_lock);
    if (!local || local->lock.state != LockState::kTaken) return;
    instance_lock = std::move(local->lock);
    if (!local->fresh_folder.empty()) fresh_folders.push_back(local->fresh_folder);
    remove_if_still_at(socket_lock);
    socket_lock = LockFile{};
  }
  if (still_at(socket_lock.path, socket_lock.fd) && private_folder(socket_path.parent_path())) {
    (void)bind_and_record();
  } else {
    remove_if_still_at(socket_lock);
    socket_lock = LockFile{};
    (void)listen_in_a_folder();
  }
  // Folders made earlier and no longer used (a cleaner may have emptied one) go.
  std::erase_if(fresh_folders, [this](const fs::path& dir) {
    if (dir == socket_path.parent_path() || dir == instance_lock.path.parent_path()) return false;
    ::rmdir(dir.c_str());
    return true;
  });
}

void SingleInstance::State::remove_files() {
  if (bound) {
    struct stat st {};
    if (::lstat(socket_path.c_str(), &st) == 0 && st.st_dev == bound_dev &&
        st.st_ino == bound_ino) {
      ::unlink(socket_path.c_str());
    }
  }
  // Removed while still locked; a process that opened one of these files meanwhile sees that it
  // is gone once it gets the lock and tries again with a new one.
  remove_if_still_at(socket_lock);
  if (record.fd) {
    // Unless a launch has written another instance's record there since.
    const std::vector<fs::path> recorded = read_record(record.fd);
    if ((recorded.size() == 2 && recorded[1] == instance_lock.path) ||
        (recorded.empty() && record.created)) {
      remove_if_still_at(record);
    }
  }
  remove_if_still_at(instance_lock);
  for (const auto& dir : fresh_folders) ::rmdir(dir.c_str());
}

void SingleInstance::State::serve() {
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  Clock::time_point accept_again{};  // after running out of descriptors, wait a moment
  const auto interval = std::max(socket_check_interval, std::chrono::milliseconds(1));
  Clock::time_point next_check = Clock::now() + interval;
  for (;;) {
    Clock::time_point now = Clock::now();
    if (now >= next_check) {
      check_socket();
      now = Clock::now();
      next_check = now + interval;
    }
    const bool accepting = clients.size() < kMaxClients && now >= accept_again;
    fds.clear();
    fds.push_back({wake_read.get(), POLLIN, 0});
    fds.push_back({accepting ? listener.get() : -1, POLLIN, 0});
    Clock::time_point next = next_check;
    for (const Client& c : clients) {
      fds.push_back({c.fd.get(), POLLIN, 0});
      next = std::min(next, c.deadline);
    }
    if (!accepting && clients.size() < kMaxClients) next = std::min(next, accept_again);
    if (::poll(fds.data(), fds.size(), posix::poll_timeout_until(next)) < 0) {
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
  std::lock_guard lock(state_->mutex);
  state_->remove_files();
  if (!answering) {
    state_->listener.reset();
    for (LockFile* file : {&state_->socket_lock, &state_->record, &state_->instance_lock}) {
      file->fd.reset();
    }
  }
}

fs::path SingleInstance::socket_path() const {
  std::lock_guard lock(state_->mutex);
  return state_->socket_path;
}

namespace {

// The lock that decides which launch is the running instance, taken or busy.
struct InstanceClaim {
  LockFile lock;
  int choice = 0;   // without a data folder: the lock's numbered name, which the socket takes too
  LockFile record;  // where the data folder takes no locks: its file, which names the lock
  std::string local_lock_name;
  fs::path fresh_folder;  // made for the lock
};

Result<InstanceClaim> claim_instance(std::string_view identifier,
                                     const SingleInstanceOptions& options) {
  InstanceClaim claim;
  if (!options.data_dir) {
    const auto folder = runtime_folder(identifier);
    if (!folder) return error("the runtime folder is no longer usable");
    auto lock = first_own_lock(
        [&](int choice) { return *folder / (socket_file(numbered(identifier, choice)) + ".lock"); },
        claim.choice, options.before_lock);
    if (!lock) return lock.error();
    claim.lock = std::move(*lock);
    return claim;
  }
  const fs::path& data = *options.data_dir;
  auto lock = first_own_lock(
      [&](int choice) { return data / (numbered("single-instance", choice) + ".lock"); },
      claim.choice, options.before_lock);
  if (!lock) return lock.error();
  if (lock->state != LockState::kUnsupported) {
    claim.lock = std::move(*lock);
    return claim;
  }
  // The data folder's file system takes no locks (a home on NFS without a lock service): a lock
  // on this machine decides instead, and the data folder's file names it. The lock that the file
  // names counts only where it is held and is a file of this user in a private folder of this
  // user: nobody else can have put it there or hold it.
  claim.record = std::move(*lock);
  const std::vector<fs::path> recorded = read_record(claim.record.fd);
  if (recorded.size() == 2 && private_folder(recorded[1].parent_path())) {
    auto named = try_lock(recorded[1], options.before_lock, /*create=*/false);
    if (named && named->state == LockState::kBusy) {
      claim.lock = std::move(*named);
      return claim;
    }
    // Otherwise its instance has gone (a lock taken on the way is let go again).
  }
  auto failed = [&claim](const ErrorText& e) {
    if (claim.record.created) remove_if_still_at(claim.record);
    return e;
  };
  auto folder = posix::stat_path(data);
  if (!folder) return failed(folder.error());
  claim.local_lock_name = std::string(identifier) + "-" + std::to_string(folder->st_dev) + "-" +
                          std::to_string(folder->st_ino) + ".lock";
  auto local = take_local_lock(identifier, claim.local_lock_name, options.before_lock);
  if (!local) return failed(local.error());
  claim.lock = std::move(local->lock);
  claim.fresh_folder = std::move(local->fresh_folder);
  return claim;
}

}  // namespace

Result<SingleInstance::Launch> SingleInstance::start(std::string_view identifier,
                                                     const HandOver& mine,
                                                     std::function<bool(HandOver)> on_hand_over,
                                                     const SingleInstanceOptions& options) {
  if (!posix::is_plain_file_name(identifier)) {
    return error("not a usable single-instance identifier: \"" + std::string(identifier) + "\"");
  }
  if (options.data_dir) {
    // Private before the lock goes into it; refused when another account owns it.
    if (Status s = posix::create_private_dir(*options.data_dir); !s) {
      return error("cannot use the data folder " + quoted(*options.data_dir) + ": " +
                   s.error().text);
    }
  } else if (!runtime_folder(identifier)) {
    // Without a data folder the lock has to be where every launch looks for it; in a folder of
    // its own each launch would be the first.
    return error(
        "there is no data folder, and no private runtime folder ($XDG_RUNTIME_DIR or "
        "/run/user/" +
        std::to_string(::geteuid()) + ") where launches could meet");
  }
  std::optional<std::string> message;  // made once it is needed: a first instance never sends

  // The later launch keeps trying this long: the first instance may hold the lock and still be
  // binding, or be on its way out and about to let go of the lock, or be busy, or be about to
  // listen again after its socket was removed.
  const Clock::time_point deadline = Clock::now() + options.hand_over_limit;
  for (;;) {
    auto claim = claim_instance(identifier, options);
    if (!claim) return claim.error();
    if (claim->lock.state == LockState::kTaken) {
      auto state = std::make_shared<State>();
      // Owned from here on, so that a failed start removes whatever it made.
      std::unique_ptr<SingleInstance> self(new SingleInstance(state));
      state->identifier = std::string(identifier);
      state->data_dir = options.data_dir;
      state->local_lock_name = std::move(claim->local_lock_name);
      state->before_lock = options.before_lock;
      state->socket_check_interval = options.socket_check_interval;
      state->instance_lock = std::move(claim->lock);
      state->record = std::move(claim->record);
      if (!claim->fresh_folder.empty()) state->fresh_folders.push_back(claim->fresh_folder);
      // A record left by an instance that died must not be read while this one gets ready.
      if (::ftruncate(state->instance_lock.fd.get(), 0) != 0) {
        return error("cannot clear " + quoted(state->instance_lock.path) + ": " +
                     os_error_text(errno));
      }
      if (!options.data_dir) {
        state->socket_path = state->instance_lock.path.parent_path() /
                             socket_file(numbered(identifier, claim->choice));
      }
      if (Status s = state->listen_in_a_folder(); !s) return s.error();
      int wake[2];
      if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        return error("cannot create the single-instance wake-up pipe: " + os_error_text(errno));
      }
      state->wake_read = Fd(wake[0]);
      state->wake_write = Fd(wake[1]);
      state->on_hand_over = std::move(on_hand_over);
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
    // meanwhile is replaced by this launch instead. The lock says that an instance runs, whether
    // or not this launch got through to it: a second one must not start beside it.
    if (Clock::now() >= deadline) return Launch{Role::kNotAnswered, nullptr};
    // Without a record the running instance does not listen yet.
    const std::vector<fs::path> where = read_record(claim->lock.fd);
    if (!where.empty()) {
      if (auto addr = socket_address(where[0])) {
        if (!message) message = hand_over_message(mine);
        if (deliver_once(*addr, *message, deadline)) return Launch{Role::kHandedOver, nullptr};
      }
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(
        kRetryPause, std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero())));
  }
}

std::optional<fs::path> single_instance_runtime_socket(std::string_view identifier) {
  if (!posix::is_plain_file_name(identifier)) return std::nullopt;
  auto folder = runtime_folder(identifier);
  if (!folder) return std::nullopt;
  return *folder / socket_file(identifier);
}

}  // namespace bx
