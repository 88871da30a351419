#include "supervisor/launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "context/identity.h"
#include "context/main_window.h"
#include "platform/posix/console.h"
#include "platform/posix/fs.h"
#include "platform/posix/process.h"
#include "platform/text.h"
#include "supervisor/page.h"

namespace bx {

const std::string DEFAULT_AGENT_CONFIG =
    std::string("{\n") + "  \"serverUrl\": \"https://" + std::string(SERVER_HOST) +
    ":12085\",\n"
    "  \"username\": \"\",\n"
    "  \"password\": \"\",\n"
    "  \"name\": \"\",\n"
    "  \"dataDir\": \"agent-data\",\n"
    "  \"upgradeBaseUrl\": \"https://" +
    std::string(SERVER_HOST) + ":11050/brelnovax-frp\"\n" + "}\n";

namespace {

bool stat_succeeds(const std::filesystem::path& path) { return posix::stat_path(path).ok(); }

// The upgraded copy runs as the user and receives the agent's configuration: it is used only when
// no other account can have put it there or changed it. Why it is not, for the user; none when it
// may run. Root may own it: root can change anything of the user's anyway.
std::optional<std::string> why_not_trusted(const std::filesystem::path& agent) {
  const uid_t me = ::geteuid();
  auto foreign = [me](const struct stat& st) { return st.st_uid != me && st.st_uid != 0; };
  auto writable_by_others = [](const struct stat& st) { return (st.st_mode & 0022) != 0; };
  const std::filesystem::path bin = agent.parent_path();
  auto folder = posix::stat_path(bin);
  if (!folder) return "无法检查文件夹 " + display_path(bin) + "（" + folder.error().text + "）";
  if (foreign(*folder)) {
    return "文件夹 " + display_path(bin) + " 属于其他账户（uid " + std::to_string(folder->st_uid) +
           "）";
  }
  if (writable_by_others(*folder)) return "其他账户可以写入文件夹 " + display_path(bin);
  auto file = posix::stat_path(agent);
  if (!file) return "无法检查它（" + file.error().text + "）";
  if (!S_ISREG(file->st_mode)) return "它不是普通文件";
  if (foreign(*file)) return "它属于其他账户（uid " + std::to_string(file->st_uid) + "）";
  if (writable_by_others(*file)) return "其他账户可以写入它";
  return std::nullopt;
}

}  // namespace

std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

Result<std::filesystem::path> upgraded_agent_path(const ApplicationHandle& app) {
  auto dir = app->data_dir();
  if (!dir) return dir.error();
  return *dir / "bin" / AGENT_EXECUTABLE_NAME;
}

std::optional<std::filesystem::path> locate_agent_executable(const ApplicationHandle& app) {
  if (auto upgraded = upgraded_agent_path(app); upgraded && stat_succeeds(*upgraded)) {
    auto why_not = why_not_trusted(*upgraded);
    if (!why_not) return *upgraded;
    console::print_line("[desktop] 跳过升级后的 Agent " + display_path(*upgraded) + ": " +
                        *why_not);
  }
  auto resources = app->resource_dir();
  if (!resources) {
    show_agent_error(app, resources.error().text);
    return std::nullopt;
  }
  std::filesystem::path bundled = *resources / AGENT_EXECUTABLE_NAME;
  std::filesystem::path nested = *resources / "resources" / AGENT_EXECUTABLE_NAME;
  if (stat_succeeds(bundled)) return bundled;
  if (stat_succeeds(nested)) return nested;
  show_agent_error(
      app, "未找到 Agent 二进制：" + display_path(bundled) + "（或 " + display_path(nested) + "）");
  return std::nullopt;
}

void close_upgraded_agent(const ApplicationHandle& app) {
  auto upgraded = upgraded_agent_path(app);
  if (!upgraded) return;
  // The folder first: once it is closed nobody else can swap the file in it.
  for (const std::filesystem::path& path : {upgraded->parent_path(), *upgraded}) {
    auto st = posix::stat_path(path);
    if (!st || st->st_uid != ::geteuid() || (st->st_mode & 0022) == 0) continue;
    // A failure leaves it open, and the next locate passes it over saying why.
    (void)posix::set_mode(path, st->st_mode & 07755);
  }
}

Result<std::filesystem::path> prepare_agent_config(const ApplicationHandle& app) {
  auto dir = app->data_dir();
  if (!dir) return dir.error();
  // Private before config.json goes into it; refused when another account owns it.
  if (Status s = posix::create_private_dir(*dir); !s) return s.error();
  std::filesystem::path path = *dir / "config.json";
  if (!stat_succeeds(path)) {
    if (Status s = posix::write_file(path, DEFAULT_AGENT_CONFIG); !s) return s.error();
  }
  if (Status s = posix::set_mode(path, 0600); !s) return s.error();
  return path;
}

Result<std::optional<StartedAgent>> start_agent_process(const ApplicationHandle& app,
                                                        const std::filesystem::path& executable,
                                                        const std::filesystem::path& config_path) {
  auto upgrade_target = upgraded_agent_path(app);
  if (!upgrade_target) return upgrade_target.error();
  std::filesystem::path cwd = config_path.parent_path();
  if (cwd.empty()) cwd = ".";
  std::vector<std::string> args = {
      "--config",         config_path.native(),    "--gui",
      "--gui-no-browser", "--stdout-status",       "--watch-stdin-close",
      "--upgrade-target", upgrade_target->native()};
  auto spawned = posix::spawn_with_pipes(executable, args, cwd);
  if (!spawned) {
    show_agent_error(app, "无法启动 " + display_path(executable) + "：" + spawned.error().text);
    return std::optional<StartedAgent>();
  }
  // The three pipes were all asked for, so both read ends are there; checked all the same.
  if (!spawned->stdout_read) return error("无法读取 Agent 输出");
  if (!spawned->stderr_read) return error("无法读取 Agent 错误输出");
  StartedAgent started;
  started.child.pid = spawned->pid;
  started.child.stdin_pipe = std::move(spawned->stdin_write);
  started.child.pidfd = std::make_shared<posix::Fd>(std::move(spawned->pidfd));
  started.stdout_pipe = std::move(spawned->stdout_read);
  started.stderr_pipe = std::move(spawned->stderr_read);
  return std::optional<StartedAgent>(std::move(started));
}

}  // namespace bx
