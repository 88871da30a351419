// One running instance per user and data folder: a later launch hands its working directory and
// arguments to the running instance over a Unix-domain socket and then ends, before it shows
// anything.
//
// Who is first is decided by an exclusive flock on a lock file, held for the whole life of the
// first instance; the kernel drops it when that process dies, so a crash never blocks the next
// start. With a data folder the lock file is "<data folder>/single-instance.lock", so that
// launches that would choose different socket folders (one with XDG_RUNTIME_DIR, one without)
// still meet; without one it is "<socket>.lock". The lock holder takes a socket name of its own
// (the first "<identifier>[-n].sock" in the socket folder whose "<socket>.lock" it can lock),
// removes whatever is left at that path, binds, listens, and then writes the socket's path as one
// line into the lock files it holds. A later launch that finds the lock busy reads that line and
// connects there. Lock files and folders that are not this user's own (made first by another
// account, or links) are passed over for the next numbered name.
//
// Both ends check that the other is a process of the same user, whatever the socket's folder.
//
// Wire format of one hand-over (the client half-closes after it, the listener answers with one
// acknowledgement byte once the callback has returned):
//   "bx-hand-over/1\n"
//   u32 big-endian count of strings (the working directory, then every argument)
//   count times: u32 big-endian byte length, then the bytes (no NUL inside)
// Anything else, more than 1 MiB in all, more than 4096 arguments, or a client that has not
// finished within two seconds is dropped without a callback.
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
};

class SingleInstance {
 public:
  enum class Role {
    kFirst,       // this launch is the running instance now
    kHandedOver,  // the running instance acknowledged the hand-over
    // An instance runs (it holds the lock, and this launch reached its socket) but did not
    // acknowledge within the limit: it is busy or stopped, and takes the hand-over later if at all.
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

  // Stops the listener thread, closes every descriptor and removes the socket and the lock file.
  // A listener thread that is inside on_hand_over is not waited for: the callback may be waiting
  // for the very thread that runs this destructor (a fatal error unwinds the main thread while a
  // hand-over waits for it). It is left to end by itself, unanswered, and releases what it still
  // holds then.
  ~SingleInstance();

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  const std::filesystem::path& socket_path() const;

  struct State;  // the descriptors and the listener thread

 private:
  explicit SingleInstance(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// $XDG_RUNTIME_DIR/<identifier>.sock when XDG_RUNTIME_DIR is an absolute path that names a real
// folder owned by the user with no permission for the group or others (without the variable:
// /run/user/<uid> on the same terms), and the path fits a socket address. Otherwise the socket
// lives in a private folder <tmp>/<identifier>-<uid>/ under $TMPDIR (when absolute) or /tmp: the
// folder is created with mode 0700, must be a real folder (not a symbolic link) owned by the user,
// and has any group or other permission taken away. When that name is something else (another
// account's folder, a link, a file), the first of "<identifier>-<uid>-2", "-3", ... that is the
// user's own folder is used.
Result<std::filesystem::path> single_instance_socket_path(std::string_view identifier);

}  // namespace bx
