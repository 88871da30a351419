// Finding, configuring and starting the agent at the start of every run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/posix/fd.h"
#include "supervisor/agent_process.h"

namespace bx {

inline constexpr std::string_view AGENT_EXECUTABLE_NAME = "brelnovax-agent";

// The agent's configuration as written when config.json is missing.
extern const std::string DEFAULT_AGENT_CONFIG;

// data directory / "bin" / "brelnovax-agent": where the agent puts an upgraded copy of itself.
Result<std::filesystem::path> upgraded_agent_path(const ApplicationHandle& app);

// The first candidate that exists; none when an error page was shown instead. The upgraded copy
// counts only as a regular file that neither it nor its folder lets another account change (both
// the user's or root's, without write permission for the group or others); otherwise one line
// on standard output says why it is passed over.
std::optional<std::filesystem::path> locate_agent_executable(const ApplicationHandle& app);

// After the agent installed its upgrade and asked to be started again: takes the group's and
// others' write permission away from <data>/bin and the upgraded copy where they are the user's
// own. The agent wrote them under its umask (002 on many desktops) inside the private data folder,
// where no other account could reach them; without this the copy would be passed over for good.
void close_upgraded_agent(const ApplicationHandle& app);

// Creates the data directory (refused when another account owns it) and makes it private, writes
// config.json when it is missing, makes that private.
Result<std::filesystem::path> prepare_agent_config(const ApplicationHandle& app);

struct StartedAgent {
  AgentChild child;  // holds stdin_pipe only
  posix::Fd stdout_pipe;
  posix::Fd stderr_pipe;
};

// The started agent; none when an error page was shown instead (the start itself failed).
Result<std::optional<StartedAgent>> start_agent_process(const ApplicationHandle& app,
                                                        const std::filesystem::path& executable,
                                                        const std::filesystem::path& config_path);

// A path as text, bytes that are not UTF-8 shown as U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace bx
