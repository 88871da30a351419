// The running instance's listener: a thread that takes hand-overs from later launches and calls
// the callback for each.
//
// The running instance checks now and then that its socket is still there (a cleaner of
// temporary files, or a runtime folder made anew, may remove it) and listens again, and records
// the new place when it changed. Meanwhile a later launch that finds the lock held but cannot get
// through ends as for an instance that does not answer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/plugins/single_instance.h"
#include "platform/plugins/single_instance/lock_files.h"
#include "platform/posix/fd.h"
#include "platform/result.h"

namespace bx {

struct SingleInstance::State {
  // What the instance was started with.
  std::string identifier;
  std::optional<std::filesystem::path> data_dir;
  std::string local_lock_name;  // where the data folder takes no locks
  single_instance::BeforeLock before_lock;
  std::chrono::milliseconds socket_check_interval{60000};

  // Set up before the listener thread starts; afterwards changed by that thread alone, under the
  // mutex, when it listens anew.
  // Decides which launch is the running instance.
  single_instance::LockFile instance_lock;
  // Where the data folder takes no locks: its file, naming instance_lock.
  single_instance::LockFile record;
  // Owns the socket's name; none when the instance lock does that too.
  single_instance::LockFile socket_lock;
  std::filesystem::path socket_path;
  dev_t bound_dev = 0;  // the socket file as bound, to tell it from one put there since
  ino_t bound_ino = 0;
  bool bound = false;
  std::vector<std::filesystem::path> fresh_folders;  // made for this instance, removed when it ends
  posix::Fd listener;

  posix::Fd wake_read;  // readable once the destructor asks the listener thread to end
  posix::Fd wake_write;
  std::function<bool(HandOver)> on_hand_over;
  std::thread thread;

  mutable std::mutex mutex;
  bool stopping = false;     // the owner has gone: no callback starts, and none is answered
  bool in_callback = false;  // the listener thread is inside on_hand_over

  // Starts the listener thread, which calls on_hand_over for every valid message. The thread
  // shares the state, so that it may outlive its owner (see stop).
  static Status start_listener(const std::shared_ptr<State>& state,
                               std::function<bool(HandOver)> on_hand_over);
  // Stops the listener thread, closes every descriptor and removes the files: what the owner's
  // destructor does, which says why a thread inside on_hand_over is not waited for.
  void stop();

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

}  // namespace bx
