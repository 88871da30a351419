/*
 * Builds the macOS launch agent for the shared start-at-login switch. launch_agent_plist validates
 * every text and emits the XML, launch_agent_path places it under the home folder, and
 * make_launch_agent_autostart hands both with retarget_launch_agent to make_entry_autostart.
 * retarget_launch_agent compares an existing agent only by its text from the ProgramArguments key
 * to the first closing array tag.
 */
#include "platform/plugins/autostart/launch_agent.h"

#include <optional>
#include <utility>

#include "platform/plugins/autostart/login_entry.h"
#include "platform/posix/dirs.h"

namespace bx {

using namespace autostart;
namespace fs = std::filesystem;

namespace {

// Escapes the characters XML text treats specially; quotes stay raw because the text only ever
// lands in element content.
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

// Returns the raw text from the ProgramArguments key up to the first closing array tag after it,
// or nullopt when either is missing; the agents are compared as text, not parsed.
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
  // The new content is built first, so an unrepresentable name or command fails even when nothing
  // would be rewritten.
  auto content = launch_agent_plist(name, command);
  if (!content) return content.error();
  if (existing) {
    auto have = launch_agent_command_text(*existing);
    // An empty optional means the existing agent already starts this command; an existing agent
    // without the key is rewritten.
    if (have && have == launch_agent_command_text(*content)) return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(*content));
}

}  // namespace

// A failure of either the file name or the home folder is passed on unchanged.
Result<fs::path> launch_agent_path(std::string_view name) {
  auto file = entry_file_name(name, ".plist");
  if (!file) return file.error();
  auto home = posix::home_dir();
  if (!home) return home.error();
  return *home / "Library" / "LaunchAgents" / *file;
}

Result<std::string> launch_agent_plist(std::string_view name,
                                       const std::vector<std::string>& command) {
  // An empty command has no program to run, so it fails before any text is built.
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

Result<std::unique_ptr<LoginEntry>> make_launch_agent_autostart(std::string name,
                                                                std::vector<std::string> args) {
  return make_entry_autostart(std::move(name), std::move(args), launch_agent_path,
                              launch_agent_plist, retarget_launch_agent);
}

}  // namespace bx
