#include "supervisor/output.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "context/icons.h"
#include "platform/console.h"
#include "platform/png.h"
#include "platform/url.h"
#include "shell/main_window.h"
#include "supervisor/error_page.h"
#include "supervisor/text.h"

namespace bx {
namespace {

constexpr size_t kReadBufferSize = 8192;
constexpr size_t kMaxBatchBytes = 64 * 1024;

// Cuts the pipe's bytes into lines (line feed dropped, and one carriage return before it; bytes
// after the last line feed form a last line as they are) and hands each to on_line until it
// returns false; after the lines of each read, calls after_read with whether further bytes are
// already waiting in the pipe. Returns false when a read failed.
template <class OnLine, class AfterRead>
bool read_lines(int fd, OnLine&& on_line, AfterRead&& after_read) {
  char buf[kReadBufferSize];
  std::string partial;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      after_read(false);  // lines read before the failure still count
      return false;
    }
    if (n == 0) break;
    const char* p = buf;
    const char* end = buf + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (nl == nullptr) {
        partial.append(p, end);
        break;
      }
      std::string_view line;
      if (partial.empty()) {
        line = std::string_view(p, static_cast<size_t>(nl - p));
      } else {
        partial.append(p, nl);
        line = partial;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      bool go_on = on_line(line);
      partial.clear();
      if (!go_on) {
        after_read(false);
        return true;
      }
      p = nl + 1;
    }
    // A full buffer suggests more is waiting; ask the pipe rather than guess, so that a pause
    // in the agent's output never holds lines back.
    int waiting = 0;
    bool more = n == static_cast<ssize_t>(sizeof buf) && ::ioctl(fd, FIONREAD, &waiting) == 0 &&
                waiting > 0;
    if (!after_read(more)) return true;
  }
  if (!partial.empty()) on_line(std::string_view(partial));
  after_read(false);
  return true;
}

// Reads the four fields of the top-level object without building the document, so that a status
// line of any size or nesting depth costs no more than one pass over it.
class StatusSax {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  AgentStatus status;

  bool null() { return scalar(); }
  bool boolean(bool v) {
    if (at_field()) {
      if (key_ == "registered") registered_ = v;
      if (key_ == "frpcRunning") frpc_running_ = v;
    }
    return scalar();
  }
  bool number_integer(number_integer_t) { return scalar(); }
  bool number_unsigned(number_unsigned_t v) {
    if (at_field() && key_ == "tunnelCount") tunnel_count_ = v;
    return scalar();
  }
  bool number_float(number_float_t, const string_t&) { return scalar(); }
  bool string(string_t& v) {
    if (at_field() && key_ == "agentVersion") version_ = std::move(v);
    return scalar();
  }
  bool binary(binary_t&) { return scalar(); }
  bool start_object(std::size_t) {
    if (depth_ == 0) top_is_object_ = true;
    return open();
  }
  bool key(string_t& k) {
    if (depth_ == 1) {
      key_ = std::move(k);
      // A key given twice counts with its last value, whatever that value is.
      forget(key_);
    }
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  AgentStatus result() const {
    AgentStatus s;
    if (!top_is_object_) return s;
    s.agent_version = version_;
    s.registered = registered_.value_or(false);
    s.frpc_running = frpc_running_.value_or(false);
    s.tunnel_count = tunnel_count_;
    return s;
  }

 private:
  bool at_field() const { return depth_ == 1 && top_is_object_; }
  bool scalar() { return true; }
  bool open() {
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  void forget(const std::string& k) {
    if (k == "agentVersion") version_.reset();
    if (k == "registered") registered_.reset();
    if (k == "frpcRunning") frpc_running_.reset();
    if (k == "tunnelCount") tunnel_count_.reset();
  }

  size_t depth_ = 0;
  bool top_is_object_ = false;
  std::string key_;
  std::optional<std::string> version_;
  std::optional<bool> registered_;
  std::optional<bool> frpc_running_;
  std::optional<uint64_t> tunnel_count_;
};

}  // namespace

void read_output_lines(posix::Fd pipe, OutputLineChannel::Sender sender) {
  // Lines travel in batches, each line ended by a line feed: one allocation and one hand-over
  // per batch instead of per line keeps a chatty agent cheap.
  std::string batch;
  bool receiver_gone = false;
  read_lines(
      pipe.get(),
      [&](std::string_view line) {
        if (!is_valid_utf8(line)) return false;
        batch.append(line);
        batch.push_back('\n');
        return true;
      },
      [&](bool more_waiting) {
        // Lines of reads that follow each other without a pause travel together, up to a bound.
        if (batch.empty() || (more_waiting && batch.size() < kMaxBatchBytes)) return true;
        receiver_gone = !sender.send(std::move(batch));
        batch = std::string();
        return !receiver_gone;
      });
  // Order matters: the receiver may see the channel disconnected only after the pipe is closed.
  pipe.reset();
  sender.close();
}

void collect_stderr_tail(posix::Fd pipe, std::shared_ptr<StderrTail> tail) {
  read_lines(
      pipe.get(),
      [&](std::string_view line) {
        if (!is_valid_utf8(line)) return true;
        auto lock = tail->lock_or_fatal("stderr_tail");
        if (lock->lines.size() >= STDERR_TAIL_MAX_LINES) lock->lines.pop_front();
        lock->lines.emplace_back(line);
        return true;
      },
      [](bool) { return true; });
  // A failed read ends this reader too: retrying a read that keeps failing would spin for ever.
  pipe.reset();
  tail->lock_or_fatal("stderr_tail")->ended = true;
  tail->ended_changed.notify_all();
}

std::optional<AgentStatus> parse_agent_status(std::string_view json_text) {
  // A byte-order mark is no JSON white space, although the reader would skip it.
  if (json_text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  StatusSax sax;
  bool ok = nlohmann::json::sax_parse(json_text.begin(), json_text.end(), &sax,
                                      nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!ok) return std::nullopt;
  return sax.result();
}

std::string tray_tooltip(const AgentStatus& status) {
  if (!status.registered) return "Brelnovax FRP — 未登录";
  return std::string("Brelnovax FRP — 已登录，") +
         (status.frpc_running ? "frpc 运行中" : "frpc 已停止") + "（隧道 " +
         std::to_string(status.tunnel_count.value_or(0)) + "）";
}

void update_tray_status(const ApplicationHandle& app, const AgentStatus& status) {
  std::shared_ptr<TrayIcon> tray = app->tray_by_id(TRAY_ID);
  if (!tray) return;
  (void)tray->set_tooltip(tray_tooltip(status));
  auto png = status.frpc_running ? TRAY_ICON_FRPC_RUNNING : TRAY_ICON_FRPC_STOPPED;
  if (auto image = decode_png(png)) (void)tray->set_icon(*image);
}

std::optional<std::string_view> extract_panel_url(std::string_view line) {
  size_t at = line.find("http://");
  if (at == std::string_view::npos) at = line.find("https://");
  if (at == std::string_view::npos) return std::nullopt;
  return trim_unicode_whitespace(line.substr(at));
}

void handle_output_line(const ApplicationHandle& app, std::string_view line, bool& panel_url_seen) {
  console::print_line_buffered("[agent] ", line);

  std::string_view view = line;
  if (view.substr(0, AGENT_STATUS_PREFIX.size()) == AGENT_STATUS_PREFIX) {
    if (auto status = parse_agent_status(view.substr(AGENT_STATUS_PREFIX.size()))) {
      {
        auto lock = agent_status_state(app).lock_or_fatal("AgentStatusState");
        *lock = *status;
      }
      update_tray_status(app, *status);
      return;
    }
  }
  if (panel_url_seen) return;

  auto candidate = extract_panel_url(view);
  if (!candidate) return;
  console::print_line("[desktop] 面板 URL: " + std::string(*candidate));
  auto url = parse_url(*candidate);
  if (!url) {
    console::print_line("[desktop] URL 解析失败: " + url.error().text);
    return;
  }
  panel_url_seen = true;

  auto main = find_main_window(app);
  if (!main) {
    console::print_line("[desktop] 找不到 main 窗口");
    return;
  }
  console::print_line("[desktop] 导航到控制面板...");
  if (Status s = main->webview->navigate(*url); s) {
    console::print_line("[desktop] 导航已提交");
  } else {
    console::print_line("[desktop] 导航失败: " + s.error().text);
    show_agent_error(app, "无法打开控制面板：" + s.error().text);
  }
}

}  // namespace bx
