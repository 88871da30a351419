// A program that switches start at login for itself, run by the autostart tests from copies in odd
// places, through links and from the desktop's own launcher, so that the entry's command is taken
// from a running executable of its own. BX_AUTOSTART_CHILD names what it does; it prints what
// came of it on standard output, for the test to judge, and ends with 0 unless it could not try:
//   enable   turns start at login on: "enable: ok" or "enable: <error>"
//   refresh  points an existing entry here: "refresh: rewritten", "refresh: unchanged" or
//            "refresh: <error>"
//   refused  refreshes the entry, then turns it on: "refresh: <ok|error>", "enable: <ok|error>"
//   record   writes its command line, as it arrived (NUL after each argument), to the file that
//            BX_AUTOSTART_RECORD names
//   deleted  removes its own file, then makes the switch: "make: <ok|error>"
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/plugins/autostart/xdg_entry.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kName = "Brelnovax FRP";

template <class T>
std::string outcome(const bx::Result<T>& result) {
  return result.ok() ? std::string("ok") : result.error().text;
}

int fail(const std::string& why) {
  std::cerr << "autostart_child: " << why << "\n";
  return 1;
}

}  // namespace

int main() {
  const char* set = ::getenv("BX_AUTOSTART_CHILD");
  const std::string_view mode = set != nullptr ? set : "";
  if (mode == "record") {
    const char* to = ::getenv("BX_AUTOSTART_RECORD");
    if (to == nullptr) return fail("BX_AUTOSTART_RECORD is not set");
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // Written whole under another name, so that the test never reads half of it.
    const std::string part = std::string(to) + ".part";
    std::ofstream(part, std::ios::binary) << bytes.str();
    if (std::rename(part.c_str(), to) != 0) return fail("cannot write the record");
    return 0;
  }
  if (mode == "deleted") {
    std::error_code ec;
    if (!fs::remove(fs::canonical("/proc/self/exe", ec), ec)) return fail("cannot remove itself");
  } else if (mode != "enable" && mode != "refresh" && mode != "refused") {
    return fail("unknown BX_AUTOSTART_CHILD \"" + std::string(mode) + "\"");
  }
  auto autostart = bx::make_xdg_autostart(kName, {"--minimized"});
  if (mode == "deleted") {
    std::cout << "make: " << outcome(autostart) << "\n";
    return 0;
  }
  if (!autostart.ok()) return fail(autostart.error().text);
  if (mode == "refresh") {
    auto refreshed = (*autostart)->refresh();
    std::cout << "refresh: "
              << (!refreshed.ok() ? refreshed.error().text
                  : *refreshed    ? "rewritten"
                                  : "unchanged")
              << "\n";
    return 0;
  }
  if (mode == "refused") std::cout << "refresh: " << outcome((*autostart)->refresh()) << "\n";
  std::cout << "enable: " << outcome((*autostart)->enable()) << "\n";
  return 0;
}
