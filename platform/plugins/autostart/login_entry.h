// The switch of one entry file that the system reads at login, whatever the file's format: on
// exactly while the file exists, written whole or not at all, and pointed at this program again
// when it has moved. Each mechanism says where its file is, what enable writes into it, and how an
// existing entry is pointed here.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plugins/autostart.h"
#include "platform/result.h"

namespace bx::autostart {

inline constexpr const char* kNoProgram = "a start-at-login entry needs a program to run";

// An entry is a few hundred bytes; anything past this bound was not written by enable.
inline constexpr size_t kEntryReadLimit = 1 << 20;

// The name becomes one file name inside the folder, never a path of its own.
Result<std::string> entry_file_name(std::string_view name, std::string_view extension);

// Both entry formats are UTF-8 text in which control characters other than tab, line feed and
// carriage return have no spelling at all (XML 1.0 forbids them even as references).
Status check_representable(std::string_view text);

using EntryPath = Result<std::filesystem::path> (*)(std::string_view name);
using EntryContent = Result<std::string> (*)(std::string_view name,
                                             const std::vector<std::string>& command);
// The entry's new bytes pointing at command, from its present bytes (none: no file to read);
// none when it starts command's program already.
using EntryRetarget = Result<std::optional<std::string>> (*)(
    const std::optional<std::string>& existing, std::string_view name,
    const std::vector<std::string>& command);

// The switch of the entry file at path(name), as make_system_autostart describes it: the command
// is the running executable, resolved now, followed by args.
Result<std::unique_ptr<LoginEntry>> make_entry_autostart(std::string name,
                                                         std::vector<std::string> args,
                                                         EntryPath path, EntryContent content,
                                                         EntryRetarget retarget);

}  // namespace bx::autostart
