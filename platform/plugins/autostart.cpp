#include "platform/plugins/autostart.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "platform/posix/dirs.h"
#include "platform/posix/environment.h"
#include "platform/posix/fd.h"
#include "platform/posix/fs.h"
#include "platform/posix/io.h"
#include "platform/text.h"

namespace bx {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoProgram = "a start-at-login entry needs a program to run";

// The name becomes one file name inside the folder, never a path of its own.
Result<std::string> entry_file_name(std::string_view name, std::string_view extension) {
  if (!posix::is_plain_file_name(name)) {
    return error("\"" + std::string(name) + "\" cannot name a start-at-login entry");
  }
  return std::string(name) + std::string(extension);
}

Result<std::string> running_executable() {
#if defined(__APPLE__)
  uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::string buf(size + 1, '\0');
  if (::_NSGetExecutablePath(buf.data(), &size) != 0) {
    return error("cannot resolve the path of the running executable");
  }
  const char* source = buf.c_str();
#else
  const char* source = "/proc/self/exe";
#endif
  // realpath fails, rather than yielding "… (deleted)", when the file was replaced meanwhile.
  char* resolved = ::realpath(source, nullptr);
  if (resolved == nullptr) {
    return error("cannot resolve the path of the running executable: " + os_error_text(errno));
  }
  std::string out(resolved);
  ::free(resolved);
  return out;
}

// Both entry formats are UTF-8 text in which control characters other than tab, line feed and
// carriage return have no spelling at all (XML 1.0 forbids them even as references).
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

void append_xml_text(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':
        // A raw carriage return would be read back as a line feed.
        out += "&#13;";
        break;
      default:
        out.push_back(c);
    }
  }
}

// The escapes of a desktop entry's string values. Readers trim blanks around the "=", so spaces
// at either end are written as "\s".
std::string desktop_value(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        out += (i == 0 || i + 1 == text.size()) ? "\\s" : " ";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The characters that the Exec key reserves, plus the carriage return, which some readers treat
// as a separator; an empty argument needs quotes to survive at all.
bool needs_quotes(std::string_view arg) {
  static constexpr std::string_view reserved = " \t\n\r\"'\\><~|&;$*?#()`";
  return arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
}

void append_exec_argument(std::string& out, std::string_view arg) {
  bool quoted = needs_quotes(arg);
  if (quoted) out.push_back('"');
  for (char c : arg) {
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    out.push_back(c);
    // "%" starts a field code; a literal one is doubled, inside quotes as well.
    if (c == '%') out.push_back('%');
  }
  if (quoted) out.push_back('"');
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
  if (!posix::write_all(fd.get(), bytes)) return fail(errno);
  // Flushed before the rename, so that a crash cannot leave an empty file under the real name.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0 && errno != EINTR) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

// An entry is a few hundred bytes; anything past this bound was not written by enable.
constexpr size_t kEntryReadLimit = 1 << 20;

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

// Where a desktop entry's Exec value stands in the file: the one a reader uses, the last in the
// "Desktop Entry" group. It starts after the blanks that follow "=" and ends before the line's
// carriage return, if any, and its line feed.
struct ExecSpan {
  size_t begin = 0;
  size_t end = 0;
};

std::optional<ExecSpan> find_exec_value(std::string_view entry) {
  auto trim_end = [](std::string_view t) {
    size_t e = t.find_last_not_of(" \t");
    return e == std::string_view::npos ? std::string_view() : t.substr(0, e + 1);
  };
  std::optional<ExecSpan> found;
  bool in_main_group = false;
  size_t at = 0;
  while (at < entry.size()) {
    size_t nl = entry.find('\n', at);
    size_t end = nl == std::string_view::npos ? entry.size() : nl;
    if (end > at && entry[end - 1] == '\r') --end;
    std::string_view line = entry.substr(at, end - at);
    if (size_t first = line.find_first_not_of(" \t"); first != std::string_view::npos) {
      std::string_view text = line.substr(first);
      if (text.front() == '[') {
        in_main_group = trim_end(text) == "[Desktop Entry]";
      } else if (size_t eq = text.find('='); in_main_group && text.front() != '#' &&
                                             eq != std::string_view::npos &&
                                             trim_end(text.substr(0, eq)) == "Exec") {
        size_t value = text.find_first_not_of(" \t", eq + 1);
        if (value == std::string_view::npos) value = text.size();
        found = ExecSpan{at + first + value, end};
      }
    }
    at = nl == std::string_view::npos ? entry.size() : nl + 1;
  }
  return found;
}

// The program of an Exec value, read as a launcher reads it (the string escapes, then the
// quoting, then the doubled percent signs), with where its spelling starts and ends in the value.
// None when the value does not start with an argument spelt by the format's rules.
struct ExecProgram {
  std::string program;
  size_t begin = 0;
  size_t end = 0;
};

std::optional<ExecProgram> exec_program(std::string_view value) {
  size_t pos = 0;
  bool broken = false;
  // The next character with its string escape undone; false at the end and at a broken escape.
  auto next = [&](char& c) {
    if (pos == value.size() || broken) return false;
    if (value[pos] != '\\') {
      c = value[pos++];
      return true;
    }
    static constexpr std::string_view kEscaped = "sntr\\", kMeant = " \n\t\r\\";
    size_t which = pos + 1 < value.size() ? kEscaped.find(value[pos + 1]) : std::string_view::npos;
    if (which == std::string_view::npos) {
      broken = true;
      return false;
    }
    c = kMeant[which];
    pos += 2;
    return true;
  };
  ExecProgram out;
  char c = 0;
  do {
    out.begin = pos;
    if (!next(c)) return std::nullopt;
  } while (c == ' ');
  std::string spelt;
  if (c == '"') {
    for (;;) {
      if (!next(c)) return std::nullopt;  // no closing quote
      if (c == '"') break;
      if (c == '\\') {
        if (!next(c)) return std::nullopt;
        // Inside quotes a backslash escapes these four only; before anything else it stays.
        if (std::string_view("\"`$\\").find(c) == std::string_view::npos) spelt.push_back('\\');
      }
      spelt.push_back(c);
    }
    out.end = pos;
    // The quotes cover the whole argument.
    if (next(c) && c != ' ') return std::nullopt;
  } else {
    static constexpr std::string_view kReserved = "\t\n\r\"'\\><~|&;$*?#()`";
    do {
      if (kReserved.find(c) != std::string_view::npos) return std::nullopt;
      spelt.push_back(c);
      out.end = pos;
    } while (next(c) && c != ' ');
  }
  if (broken) return std::nullopt;
  for (size_t i = 0; i < spelt.size(); ++i) {
    if (spelt[i] == '%') {
      if (i + 1 == spelt.size() || spelt[i + 1] != '%') return std::nullopt;  // a field code
      ++i;
    }
    out.program.push_back(spelt[i]);
  }
  return out;
}

// The entry pointed at command's program: the program in the Exec value changes, and nothing else
// does, so that what the user's desktop added or changed (an entry turned off, a delay, names in
// other languages, whole groups) stays. An entry without an Exec value to change becomes enable's
// entry; one whose value does not start with a program gets command in its place.
Result<std::optional<std::string>> retarget_desktop_entry(
    const std::optional<std::string>& existing, std::string_view name,
    const std::vector<std::string>& command) {
  auto whole = xdg_autostart_entry(name, command);
  if (!whole) return whole.error();
  auto program = desktop_entry_exec({command.front()});
  if (!program) return program.error();
  std::optional<ExecSpan> value;
  // Past the read limit the file is not all here, and whatever it is, enable did not write it.
  if (existing && existing->size() <= kEntryReadLimit) value = find_exec_value(*existing);
  if (!value) return std::optional<std::string>(std::move(*whole));
  std::string_view spelt =
      std::string_view(*existing).substr(value->begin, value->end - value->begin);
  std::string out = existing->substr(0, value->begin);
  if (auto found = exec_program(spelt)) {
    if (found->program == command.front()) return std::optional<std::string>();
    out.append(spelt.substr(0, found->begin));
    out.append(*program);
    out.append(spelt.substr(found->end));
  } else {
    auto exec = desktop_entry_exec(command);
    if (!exec) return exec.error();
    out.append(*exec);
  }
  out.append(std::string_view(*existing).substr(value->end));
  return std::optional<std::string>(std::move(out));
}

std::optional<std::string> launch_agent_command_text(std::string_view plist) {
  constexpr std::string_view key = "<key>ProgramArguments</key>";
  size_t start = plist.find(key);
  if (start == std::string_view::npos) return std::nullopt;
  size_t end = plist.find("</array>", start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(plist.substr(start, end - start));
}

// A launch agent is written anew whenever it starts another command than enable's.
Result<std::optional<std::string>> retarget_launch_agent(const std::optional<std::string>& existing,
                                                         std::string_view name,
                                                         const std::vector<std::string>& command) {
  auto content = launch_agent_plist(name, command);
  if (!content) return content.error();
  if (existing) {
    auto have = launch_agent_command_text(*existing);
    if (have && have == launch_agent_command_text(*content)) return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(*content));
}

using EntryPath = Result<fs::path> (*)(std::string_view name);
using EntryContent = Result<std::string> (*)(std::string_view name,
                                             const std::vector<std::string>& command);
// The entry's new bytes pointing at command, from its present bytes (none: no file to read);
// none when it starts command's program already.
using EntryRetarget = Result<std::optional<std::string>> (*)(
    const std::optional<std::string>& existing, std::string_view name,
    const std::vector<std::string>& command);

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

}  // namespace

Result<fs::path> launch_agent_path(std::string_view name) {
  auto file = entry_file_name(name, ".plist");
  if (!file) return file.error();
  auto home = posix::home_dir();
  if (!home) return home.error();
  return *home / "Library" / "LaunchAgents" / *file;
}

Result<fs::path> xdg_autostart_path(std::string_view name) {
  auto file = entry_file_name(name, ".desktop");
  if (!file) return file.error();
  // The same environment as the home folder's: the one the process was started with.
  if (auto config = posix::started_environment_value("XDG_CONFIG_HOME");
      config && !config->empty() && (*config)[0] == '/') {
    return fs::path(*config) / "autostart" / *file;
  }
  auto home = posix::home_dir();
  if (!home) return home.error();
  return *home / ".config" / "autostart" / *file;
}

Result<std::string> launch_agent_plist(std::string_view name,
                                       const std::vector<std::string>& command) {
  if (command.empty()) return error(kNoProgram);
  if (Status ok = check_representable(name); !ok) return ok.error();
  for (const std::string& arg : command) {
    if (Status ok = check_representable(arg); !ok) return ok.error();
  }
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>";
  append_xml_text(out, name);
  out +=
      "</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n";
  for (const std::string& arg : command) {
    out += "\t\t<string>";
    append_xml_text(out, arg);
    out += "</string>\n";
  }
  out +=
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "</dict>\n"
      "</plist>\n";
  return out;
}

Result<std::string> desktop_entry_exec(const std::vector<std::string>& command) {
  if (command.empty()) return error(kNoProgram);
  std::string line;
  for (const std::string& arg : command) {
    if (Status ok = check_representable(arg); !ok) return ok.error();
  }
  // GLib finds the program by the path as it is spelt in the line, "%%" and all, and expands the
  // percent signs only when it starts it: a path with a "%" fails one step or the other.
  if (command.front().find('%') != std::string::npos) {
    return error("a start-at-login entry cannot start a program whose path contains \"%\": " +
                 command.front());
  }
  for (const std::string& arg : command) {
    if (!line.empty()) line.push_back(' ');
    append_exec_argument(line, arg);
  }
  // Readers undo the string escapes first and the quoting after, so they are applied the other
  // way round here.
  return desktop_value(line);
}

Result<std::string> xdg_autostart_entry(std::string_view name,
                                        const std::vector<std::string>& command) {
  if (Status ok = check_representable(name); !ok) return ok.error();
  auto exec = desktop_entry_exec(command);
  if (!exec) return exec.error();
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" +
         desktop_value(name) +
         "\n"
         "Exec=" +
         *exec +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Result<std::unique_ptr<LoginEntry>> make_launch_agent_autostart(std::string name,
                                                                std::vector<std::string> args) {
  return make_entry_autostart(std::move(name), std::move(args), launch_agent_path,
                              launch_agent_plist, retarget_launch_agent);
}

Result<std::unique_ptr<LoginEntry>> make_xdg_autostart(std::string name,
                                                       std::vector<std::string> args) {
  return make_entry_autostart(std::move(name), std::move(args), xdg_autostart_path,
                              xdg_autostart_entry, retarget_desktop_entry);
}

Result<std::unique_ptr<LoginEntry>> make_system_autostart(std::string name,
                                                          std::vector<std::string> args) {
#if defined(__APPLE__)
  return make_launch_agent_autostart(std::move(name), std::move(args));
#else
  return make_xdg_autostart(std::move(name), std::move(args));
#endif
}

}  // namespace bx
