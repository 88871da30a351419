#include "platform/plugins/autostart/xdg_entry.h"

#include <optional>
#include <utility>

#include "platform/plugins/autostart/login_entry.h"
#include "platform/posix/dirs.h"
#include "platform/posix/environment.h"
#include "platform/text.h"

namespace bx {

using namespace autostart;
namespace fs = std::filesystem;

namespace {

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

// Where a desktop entry's Exec value stands in the file: the one a reader uses, the last in the
// "Desktop Entry" group. It starts after the blanks that follow "=" and ends before the line's
// carriage return, if any, and its line feed.
struct ExecSpan {
  size_t begin = 0;
  size_t end = 0;
};

std::optional<ExecSpan> find_exec_value(std::string_view entry) {
  std::optional<ExecSpan> found;
  bool in_main_group = false;
  size_t at = 0;
  while (at < entry.size()) {
    size_t nl = entry.find('\n', at);
    size_t end = nl == std::string_view::npos ? entry.size() : nl;
    if (end > at && entry[end - 1] == '\r') --end;
    std::string_view line = entry.substr(at, end - at);
    if (std::string_view text = trim_blanks_start(line); !text.empty()) {
      const size_t first = line.size() - text.size();
      if (text.front() == '[') {
        in_main_group = trim_blanks_end(text) == "[Desktop Entry]";
      } else if (size_t eq = text.find('='); in_main_group && text.front() != '#' &&
                                             eq != std::string_view::npos &&
                                             trim_blanks_end(text.substr(0, eq)) == "Exec") {
        const size_t value = text.size() - trim_blanks_start(text.substr(eq + 1)).size();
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

}  // namespace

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

Result<std::unique_ptr<LoginEntry>> make_xdg_autostart(std::string name,
                                                       std::vector<std::string> args) {
  return make_entry_autostart(std::move(name), std::move(args), xdg_autostart_path,
                              xdg_autostart_entry, retarget_desktop_entry);
}

}  // namespace bx
