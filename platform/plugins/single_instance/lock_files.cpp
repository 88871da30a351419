/*
 * Decides which launch is the running instance through an exclusive, non-blocking flock on private
 * lock files. The same files store where that instance listens, as newline-separated paths.
 * try_lock is the core: it creates or opens a file without following links, passes over files that
 * are not this user's, locks the file, and then checks that the path still names the file it
 * locked. first_own_lock, take_local_lock and claim_socket_name walk numbered names or folders
 * around it. write_record and read_record work on the same descriptor, for the holder and for
 * later launches.
 */
#include "platform/plugins/single_instance/lock_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/plugins/single_instance/folders.h"
#include "platform/plugins/single_instance/socket.h"

namespace bx::single_instance {

namespace fs = std::filesystem;
using posix::Fd;

namespace {

// What flock answers on a file system without locks (NFS without a lock service, for one), as
// opposed to a lock that is held or a failure of this one call.
bool locks_unsupported(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS; }

}  // namespace

// Choice 0 gives the stem itself, choice 1 gives "<stem>-2" and choice 2 gives "<stem>-3", so
// numbered names start at 2.
std::string numbered(std::string_view stem, int choice) {
  return std::string(stem) + (choice == 0 ? "" : "-" + std::to_string(choice + 1));
}

// Compares the device and inode of the open descriptor with what lstat finds at the path. The
// result is false when fd is not open, when nothing is at the path, or when another file is there.
bool still_at(const fs::path& path, const Fd& fd) {
  struct stat open_file {};
  struct stat there {};
  return fd && ::fstat(fd.get(), &open_file) == 0 && ::lstat(path.c_str(), &there) == 0 &&
         open_file.st_dev == there.st_dev && open_file.st_ino == there.st_ino;
}

void remove_if_still_at(const LockFile& file) {
  if (still_at(file.path, file.fd)) ::unlink(file.path.c_str());
}

Result<LockFile> try_lock(const fs::path& lock_path, const BeforeLock& before_lock, bool create) {
  // A pass repeats when the file vanished between the exclusive create and the plain open, or when
  // the locked file was no longer at the path; 100 passes bound a path that keeps being replaced.
  for (int attempt = 0; attempt < 100; ++attempt) {
    LockFile lock{LockState::kForeign, Fd(), lock_path, false};
    constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    if (create) {
      // With O_EXCL, created is true only for a file this launch made, and only such a file is
      // removed again later.
      lock.fd = Fd(::open(lock_path.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
      lock.created = lock.fd.valid();
    }
    if (!lock.fd && (!create || errno == EEXIST)) {
      lock.fd = Fd(::open(lock_path.c_str(), kFlags));
      // Without create, a missing file is returned in the kForeign state.
      if (!lock.fd && errno == ENOENT) {
        if (create) continue;  // removed in between
        return lock;
      }
    }
    if (!lock.fd) {
      const int err = errno;
      // A link, a folder, a socket, or a file of another account that this user may not open.
      struct stat there {};
      // ELOOP comes from O_NOFOLLOW on a link, and ENXIO from opening a socket. These, and an
      // unreadable file owned by another uid, become kForeign rather than an error.
      if (err == ELOOP || err == EISDIR || err == ENXIO ||
          (err == EACCES && ::lstat(lock_path.c_str(), &there) == 0 &&
           there.st_uid != ::geteuid())) {
        return lock;
      }
      return error("cannot open the lock file " + quoted(lock_path) + ": " + os_error_text(err));
    }
    struct stat held {};
    if (::fstat(lock.fd.get(), &held) != 0) {
      const int err = errno;
      if (lock.created) remove_if_still_at(lock);
      return error("cannot examine the lock file " + quoted(lock_path) + ": " + os_error_text(err));
    }
    // Whoever owns the file may hold its lock and write its record.
    if (!S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) {
      // A fresh LockFile drops the open descriptor, because a foreign file is neither locked nor
      // read.
      return LockFile{LockState::kForeign, Fd(), lock_path, false};
    }
    if (before_lock) before_lock(lock_path);
    int locked;
    do {
      // Retried only on EINTR; with LOCK_NB, a lock that is already held gives EWOULDBLOCK at
      // once.
      locked = ::flock(lock.fd.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      const int err = errno;
      if (err == EWOULDBLOCK) {
        // The descriptor stays open so that the caller can read the holder's record.
        lock.state = LockState::kBusy;
        return lock;
      }
      if (locks_unsupported(err)) {
        lock.state = LockState::kUnsupported;
        return lock;
      }
      // Only a file this launch made is removed; a file that already existed stays for its owner.
      if (lock.created) remove_if_still_at(lock);
      return error("cannot lock " + quoted(lock_path) + ": " + os_error_text(err));
    }
    // The holder removes the lock file just before it lets go; whoever locked that removed file
    // has won nothing, so a lock counts only while the file at the path is still the one locked.
    if (still_at(lock_path, lock.fd)) {
      lock.state = LockState::kTaken;
      return lock;
    }
  }
  // Reached only after 100 passes that each found the file gone or replaced.
  return error("the lock file " + quoted(lock_path) + " keeps being replaced");
}

Result<LockFile> first_own_lock(const std::function<fs::path(int)>& path_of, int& choice,
                                const BeforeLock& before_lock) {
  // choice is left at the index of the returned lock. An error or any state other than kForeign
  // ends the walk.
  for (choice = 0; choice < kNameChoices; ++choice) {
    auto lock = try_lock(path_of(choice), before_lock);
    if (!lock || lock->state != LockState::kForeign) return lock;
  }
  return error("refusing the lock files " + quoted(path_of(0)) + " to " +
               quoted(path_of(kNameChoices - 1)) + ": none of them is this user's own file");
}

Status write_record(const Fd& file, const std::vector<fs::path>& paths) {
  std::string text;
  for (const auto& p : paths) text += p.native() + "\n";
  // Truncating first drops a longer earlier record. A reader in between sees an empty file, which
  // read_record treats as nothing written yet.
  if (::ftruncate(file.get(), 0) != 0 ||
      ::pwrite(file.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    return error("cannot record the single-instance socket: " + os_error_text(errno));
  }
  return {};
}

std::vector<fs::path> read_record(const Fd& file) {
  char buf[8192];
  const ssize_t n = ::pread(file.get(), buf, sizeof buf, 0);
  // Zero or one byte holds no path, since the shortest record, "/\n", is two bytes; a failed pread
  // (-1) gives empty too.
  if (n <= 1) return {};
  std::string_view text(buf, static_cast<size_t>(n));
  // A record without a final newline counts as unfinished, and any NUL makes it invalid; both give
  // an empty result.
  if (!text.ends_with('\n') || text.find('\0') != text.npos) return {};
  std::vector<fs::path> paths;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // Every line must be an absolute path; one empty or relative line rejects the whole record.
    if (!line.starts_with('/')) return {};
    paths.emplace_back(std::string(line));
    text.remove_prefix(end + 1);
  }
  return paths;
}

Result<LocalLock> take_local_lock(std::string_view identifier, const std::string& name,
                                  const BeforeLock& before_lock) {
  // In the runtime folder a busy lock is also returned, so that the caller can read its holder's
  // record.
  if (auto runtime = runtime_folder(identifier)) {
    auto lock = try_lock(*runtime / name, before_lock);
    if (!lock) return lock.error();
    if (lock->state == LockState::kTaken || lock->state == LockState::kBusy) {
      return LocalLock{std::move(*lock), {}};
    }
    // For kForeign or kUnsupported, only a file this launch made is removed before failing.
    if (lock->created) remove_if_still_at(*lock);
    return error("cannot lock " + quoted(*runtime / name) + " in place of the data folder's lock");
  }
  auto fresh = make_fresh_folder(identifier);
  if (!fresh) return fresh.error();
  auto lock = try_lock(*fresh / name, before_lock);
  // In the fresh folder only kTaken is kept; otherwise the file and the folder are removed again.
  if (lock && lock->state == LockState::kTaken) return LocalLock{std::move(*lock), *fresh};
  if (lock && lock->created) remove_if_still_at(*lock);
  ::rmdir(fresh->c_str());
  if (!lock) return lock.error();
  return error("cannot lock " + quoted(*fresh / name) + " in place of the data folder's lock");
}

Result<std::pair<fs::path, LockFile>> claim_socket_name(const fs::path& folder,
                                                        std::string_view identifier,
                                                        const BeforeLock& before_lock) {
  for (int choice = 0; choice < kNameChoices; ++choice) {
    const fs::path socket = folder / socket_file(numbered(identifier, choice));
    // Later choices give names that are no shorter, so the first name too long for a socket
    // address ends the search.
    if (!fits_socket_address(socket)) break;
    // Each socket name has its own "<socket>.lock"; a busy or foreign one moves the search on to
    // the next name.
    auto lock = try_lock(socket.native() + ".lock", before_lock);
    if (!lock) return lock.error();
    if (lock->state == LockState::kTaken) return std::pair{socket, std::move(*lock)};
  }
  return error("no free name for the single-instance socket in " + quoted(folder));
}

}  // namespace bx::single_instance
