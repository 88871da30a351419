#include "platform/plugins/single_instance/server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/plugins/single_instance/folders.h"
#include "platform/plugins/single_instance/hand_over.h"
#include "platform/plugins/single_instance/socket.h"
#include "platform/posix/fatal.h"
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

Status SingleInstance::State::start_listener(const std::shared_ptr<State>& state,
                                             std::function<bool(HandOver)> on_hand_over) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return error("cannot create the single-instance wake-up pipe: " + os_error_text(errno));
  }
  state->wake_read = Fd(wake[0]);
  state->wake_write = Fd(wake[1]);
  state->on_hand_over = std::move(on_hand_over);
  try {
    state->thread =
        std::thread([state] { run_thread_body("single-instance", [&state] { state->serve(); }); });
  } catch (const std::system_error& e) {
    return error("cannot start the single-instance listener: " + os_error_text(e.code().value()));
  }
  return {};
}

void SingleInstance::State::stop() {
  bool answering = false;
  {
    std::lock_guard lock(mutex);
    stopping = true;
    answering = in_callback;
  }
  if (thread.joinable()) {
    (void)posix::write_all(wake_write.get(), std::string_view("\1", 1));
    if (answering) {
      // The thread holds the state; its descriptors close when it ends (or with the process).
      thread.detach();
    } else {
      thread.join();
    }
  }
  std::lock_guard lock(mutex);
  remove_files();
  if (!answering) {
    listener.reset();
    for (LockFile* file : {&socket_lock, &record, &instance_lock}) {
      file->fd.reset();
    }
  }
}

}  // namespace bx
