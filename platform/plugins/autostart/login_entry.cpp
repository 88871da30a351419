#include "platform/plugins/autostart/login_entry.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/posix/fd.h"
#include "platform/posix/fs.h"
#include "platform/posix/io.h"
#include "platform/text.h"

namespace bx::autostart {
namespace {

namespace fs = std::filesystem;

Result<std::string> running_executable() {
  // realpath fails, rather than yielding "… (deleted)", when the file was replaced meanwhile.
  char* resolved = ::realpath("/proc/self/exe", nullptr);
  if (resolved == nullptr) {
    return error("cannot resolve the path of the running executable: " + os_error_text(errno));
  }
  std::string out(resolved);
  ::free(resolved);
  return out;
}

std::string in_file(const char* what, const fs::path& path, int err) {
  return std::string("cannot ") + what + " " + path.string() + ": " + os_error_text(err);
}

// Writes beside the target and renames over it, so that a reader at login sees the old entry or
// the new one, never a part of either.
Status write_replacing(const fs::path& path, std::string_view bytes) {
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  int raw = ::mkostemp(temp.data(), O_CLOEXEC);
  if (raw < 0) return error(in_file("write", path, errno));
  posix::Fd fd(raw);
  auto fail = [&](int err) -> Status {
    ::unlink(temp.c_str());
    return error(in_file("write", path, err));
  };
  // mkostemp makes the file private; the entry is an ordinary per-user settings file.
  if (::fchmod(fd.get(), 0644) != 0) return fail(errno);
  if (Status s = posix::write_all(fd.get(), bytes); !s) {
    ::unlink(temp.c_str());
    return error("cannot write " + path.string() + ": " + s.error().text);
  }
  // Flushed before the rename, so that a crash cannot leave an empty file under the real name.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0 && errno != EINTR) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

// The entry's bytes, up to just past kEntryReadLimit; none when there is no file to read (a
// symbolic link whose target is gone, for one).
Result<std::optional<std::string>> read_entry(const fs::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0 && (errno == ENOENT || errno == ENOTDIR)) return std::optional<std::string>();
  if (raw < 0) return error(in_file("read", path, errno));
  posix::Fd fd(raw);
  std::string out;
  char buf[4096];
  while (out.size() <= kEntryReadLimit) {
    ssize_t n = posix::read_some(fd.get(), buf, sizeof buf);
    if (n < 0) return error(in_file("read", path, errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

class EntryFileAutostart final : public LoginEntry {
 public:
  EntryFileAutostart(std::string name, std::vector<std::string> command, EntryPath path,
                     EntryContent content, EntryRetarget retarget)
      : name_(std::move(name)),
        command_(std::move(command)),
        path_(path),
        content_(content),
        retarget_(retarget) {}

  Result<bool> is_enabled() override {
    auto path = path_(name_);
    if (!path) return path.error();
    struct stat st {};
    if (::lstat(path->c_str(), &st) == 0) return true;
    // A missing folder, or a file where a folder should be, means there is no entry either.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return error(in_file("look up", *path, errno));
  }

  Status enable() override {
    auto path = path_(name_);
    if (!path) return path.error();
    auto content = content_(name_, command_);
    if (!content) return content.error();
    fs::path folder = path->parent_path();
    if (Status made = posix::create_dir_all(folder); !made) {
      return error("cannot create the folder " + folder.string() + ": " + made.error().text);
    }
    return write_replacing(*path, *content);
  }

  Status disable() override {
    auto path = path_(name_);
    if (!path) return path.error();
    if (::unlink(path->c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
    return error(in_file("remove", *path, errno));
  }

  Result<bool> refresh() override {
    auto path = path_(name_);
    if (!path) return path.error();
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return false;
      return error(in_file("look up", *path, errno));
    }
    auto existing = read_entry(*path);
    if (!existing) return existing.error();
    auto updated = retarget_(*existing, name_, command_);
    if (!updated) return updated.error();
    if (!updated->has_value()) return false;
    if (Status written = write_replacing(*path, **updated); !written) return written.error();
    return true;
  }

 private:
  std::string name_;
  std::vector<std::string> command_;
  EntryPath path_;
  EntryContent content_;
  EntryRetarget retarget_;
};

}  // namespace

Result<std::string> entry_file_name(std::string_view name, std::string_view extension) {
  if (!posix::is_plain_file_name(name)) {
    return error("\"" + std::string(name) + "\" cannot name a start-at-login entry");
  }
  return std::string(name) + std::string(extension);
}

Status check_representable(std::string_view text) {
  if (!is_valid_utf8(text)) {
    return error("a start-at-login entry cannot hold text that is not UTF-8");
  }
  // In valid UTF-8 a byte below 0x80 is that character and nothing else, and the bytes EF BF BE
  // and EF BF BF are U+FFFE and U+FFFF wherever they stand.
  const bool control =
      std::any_of(text.begin(), text.end(),
                  [](char ch) {
                    auto c = static_cast<unsigned char>(ch);
                    return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F;
                  }) ||
      text.find("\xEF\xBF\xBE") != std::string_view::npos ||
      text.find("\xEF\xBF\xBF") != std::string_view::npos;
  if (control) return error("a start-at-login entry cannot hold control characters");
  return {};
}

Result<std::unique_ptr<LoginEntry>> make_entry_autostart(std::string name,
                                                         std::vector<std::string> args,
                                                         EntryPath path, EntryContent content,
                                                         EntryRetarget retarget) {
  if (auto checked = entry_file_name(name, ""); !checked) return checked.error();
  auto exe = running_executable();
  if (!exe) return exe.error();
  std::vector<std::string> command;
  command.reserve(args.size() + 1);
  command.push_back(std::move(exe.value()));
  for (std::string& arg : args) command.push_back(std::move(arg));
  return std::unique_ptr<LoginEntry>(std::make_unique<EntryFileAutostart>(
      std::move(name), std::move(command), path, content, retarget));
}

}  // namespace bx::autostart
