// One running instance per user and data folder: a later launch hands its working directory and
// arguments to the running instance over a Unix-domain socket and then ends, before it shows
// anything.
//
// The pieces, in platform/plugins/single_instance/ and included by this plug-in alone:
//   lock_files.h  which launch is the running instance, and how a later launch learns where it
//                 listens
//   folders.h     where the socket (and the lock that stands in for the data folder's) lives
//   socket.h      the socket's address, and the check that the other end is this user's
//   hand_over.h   the message of one hand-over
//   client.h      a later launch delivering it
//   server.h      the running instance's listener thread, which also listens again once its
//                 socket has gone
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace bx {

struct HandOver {
  std::string cwd;
  std::vector<std::string> args;

  bool operator==(const HandOver&) const = default;
};

struct SingleInstanceOptions {
  // The program's data folder (created when missing): at most one instance runs for it, whatever
  // the environment of each launch. None: one instance per socket folder.
  std::optional<std::filesystem::path> data_dir;
  // How long a later launch keeps trying to hand over to the running instance.
  std::chrono::milliseconds hand_over_limit{5000};
  // How often the running instance looks whether its socket is still there.
  std::chrono::milliseconds socket_check_interval{60000};
  // For tests only: runs after a lock file was opened and before the lock is asked for, the
  // moment at which a launch may meet an instance that is letting go of that file.
  std::function<void(const std::filesystem::path& lock_file)> before_lock;
};

class SingleInstance {
 public:
  enum class Role {
    kFirst,       // this launch is the running instance now
    kHandedOver,  // the running instance acknowledged the hand-over
    // An instance runs (it holds the lock) but did not acknowledge within the limit: it is busy
    // or stopped, or its socket is gone until it listens again; it takes the hand-over later if
    // this launch got through at all.
    kNotAnswered,
  };
  struct Launch {
    Role role;
    std::unique_ptr<SingleInstance> instance;  // the listener, for kFirst
  };

  // Becomes the first instance (listens, and calls on_hand_over on its own thread for every valid
  // message) or hands mine over to the running instance; the caller ends with status 0 unless it
  // is the first. An error text when this launch could neither reach a running instance nor
  // become one within the limit.
  //
  // on_hand_over runs on the listener thread, one call at a time; it should only pass the work
  // on, because the later launch waits for it to return.
  static Result<Launch> start(std::string_view identifier, const HandOver& mine,
                              std::function<bool(HandOver)> on_hand_over,
                              const SingleInstanceOptions& options = {});

  // Stops the listener thread, closes every descriptor and removes the socket, the lock files
  // and the folder made for the socket.
  // A listener thread that is inside on_hand_over is not waited for: the callback may be waiting
  // for the very thread that runs this destructor (a fatal error unwinds the main thread while a
  // hand-over waits for it). It is left to end by itself, unanswered, and releases what it still
  // holds then.
  ~SingleInstance();

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Where it listens now (it may move when its socket was removed).
  std::filesystem::path socket_path() const;

  struct State;  // the descriptors and the listener thread (single_instance/server.h)

 private:
  explicit SingleInstance(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// $XDG_RUNTIME_DIR/<identifier>.sock when XDG_RUNTIME_DIR is an absolute path that names a real
// folder owned by the user with no permission for the group or others (without the variable:
// /run/user/<uid> on the same terms), and the path fits a socket address; none otherwise (the
// instance then listens in a fresh private folder under $TMPDIR, when absolute, or /tmp). The
// variables are those the process was started with.
std::optional<std::filesystem::path> single_instance_runtime_socket(std::string_view identifier);

}  // namespace bx
