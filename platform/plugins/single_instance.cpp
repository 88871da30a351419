#include "platform/plugins/single_instance.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/plugins/single_instance/client.h"
#include "platform/plugins/single_instance/folders.h"
#include "platform/plugins/single_instance/hand_over.h"
#include "platform/plugins/single_instance/lock_files.h"
#include "platform/plugins/single_instance/server.h"
#include "platform/plugins/single_instance/socket.h"
#include "platform/posix/fs.h"

namespace bx {

using namespace single_instance;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

SingleInstance::SingleInstance(std::shared_ptr<State> state) : state_(std::move(state)) {}

SingleInstance::~SingleInstance() { state_->stop(); }

fs::path SingleInstance::socket_path() const {
  std::lock_guard lock(state_->mutex);
  return state_->socket_path;
}

namespace {

// How long a later launch waits before it tries again to reach the running instance.
constexpr std::chrono::milliseconds kRetryPause{50};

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
      if (Status s = State::start_listener(state, std::move(on_hand_over)); !s) return s.error();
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
