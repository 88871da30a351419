// The lock files that decide which launch is the running instance, and the records in them that
// say where it listens.
//
// Who is first is decided by an exclusive flock on a lock file, held for the whole life of the
// first instance; the kernel drops it when that process dies, so a crash never blocks the next
// start. With a data folder the lock file is "<data folder>/single-instance.lock", so that
// launches that would choose different socket folders (one with XDG_RUNTIME_DIR, one without)
// still meet; without one it is "<socket>.lock" in the runtime folder. The lock holder takes a
// socket name of its own (the first "<identifier>[-n].sock" in the socket folder whose
// "<socket>.lock" it can lock), removes whatever is left at that path, binds, listens, and then
// writes the socket's path as one line into the lock files it holds. A later launch that finds the
// lock busy reads that line and connects there. Lock files that are not this user's own (made
// first by another account, or links) are passed over for the next numbered name.
//
// Where the data folder's file system takes no locks at all (a home on NFS without a lock
// service), a lock in a private folder of this machine stands in for the data folder's: in the
// runtime folder under a name made from the data folder's device and inode numbers (launches for
// one data folder meet there), or in a fresh private folder. The data folder's lock file then
// holds, as its second line, the path of that lock, so that a launch whose environment chooses
// another runtime folder, or none, still finds it; a launch trusts that line only as far as the
// lock it names is a file of this user in a private folder of this user, and held.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/posix/fd.h"
#include "platform/result.h"

namespace bx::single_instance {

// Where an earlier name is taken by another account (or is not what it should be), the next one
// is tried: "<stem>", "<stem>-2", "<stem>-3", ...
inline constexpr int kNameChoices = 16;

std::string numbered(std::string_view stem, int choice);

enum class LockState {
  kTaken,  // this process holds the lock now
  kBusy,   // another process holds it: the descriptor is open for reading its record
  // Not a regular file of this user (or, where no file was to be made, no file at all): neither
  // locked nor read, the next name is tried.
  kForeign,
  // The file system takes no locks at all: the descriptor is open, for a record.
  kUnsupported,
};

struct LockFile {
  LockState state = LockState::kForeign;
  posix::Fd fd;
  std::filesystem::path path;
  bool created = false;  // made by this launch, which removes it again if it does not keep it
};

// The file at the path is still the one open at fd.
bool still_at(const std::filesystem::path& path, const posix::Fd& fd);

// Removes a file of this process, but never one that somebody has put at its path since.
void remove_if_still_at(const LockFile& file);

// For tests: runs after a lock file was opened and before the lock is asked for.
using BeforeLock = std::function<void(const std::filesystem::path&)>;

// Opens the lock file and tries to lock it without waiting. With create, a missing file is made
// (private); without, a missing file counts as foreign.
Result<LockFile> try_lock(const std::filesystem::path& lock_path, const BeforeLock& before_lock,
                          bool create = true);

// The first of the numbered lock files that is this user's; choice tells which.
Result<LockFile> first_own_lock(const std::function<std::filesystem::path(int)>& path_of,
                                int& choice, const BeforeLock& before_lock);

// A record is a few paths, one per line: where the running instance listens, and, in the data
// folder's file where that folder takes no locks, the lock that stands in for its own. Only the
// holder of a lock writes its record; a later launch that finds the lock busy reads it there,
// whatever socket folder its own environment would have chosen.
Status write_record(const posix::Fd& file, const std::vector<std::filesystem::path>& paths);

// Empty while nothing (whole) was written yet: the running instance writes its record once it
// listens.
std::vector<std::filesystem::path> read_record(const posix::Fd& file);

// The lock that decides in place of the data folder's, where that folder's file system takes no
// locks: in the runtime folder under a name of the data folder's own, where every launch for it
// meets; without a runtime folder, in a fresh private folder (the data folder's record names it).
struct LocalLock {
  LockFile lock;                       // taken or busy
  std::filesystem::path fresh_folder;  // made for it, when it is there
};

Result<LocalLock> take_local_lock(std::string_view identifier, const std::string& name,
                                  const BeforeLock& before_lock);

// The socket's name when the instance lock lives in the data folder: the first of the folder's
// numbered names whose own lock this process gets. Another instance, of another data folder,
// may listen under the first name.
Result<std::pair<std::filesystem::path, LockFile>> claim_socket_name(
    const std::filesystem::path& folder, std::string_view identifier,
    const BeforeLock& before_lock);

}  // namespace bx::single_instance
