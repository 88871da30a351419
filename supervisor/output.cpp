#include "supervisor/output.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "context/icons.h"
#include "context/main_window.h"
#include "platform/console.h"
#include "platform/png.h"
#include "platform/posix/io.h"
#include "platform/text.h"
#include "platform/url.h"
#include "supervisor/page.h"

namespace bx {
namespace {

constexpr size_t kReadBufferSize = 8192;
constexpr size_t kMaxBatchBytes = 64 * 1024;

// A line as handed on by LineSplitter: a whole line within the limit, or a piece of a longer one.
struct LinePiece {
  std::string_view text;
  bool whole = true;  // a line of its own, not a piece
  bool first = true;  // the first piece of its line (always true for a whole line)
};

// Where to cut bytes to at most limit bytes without splitting a UTF-8 sequence. A piece never ends
// in a carriage return either: echoed with a line feed after it, that byte of the line would read
// as the end of a CR LF line and vanish for whoever reads the output line by line; it starts the
// next piece instead. Never zero for a limit of four or more.
size_t piece_cut(std::string_view text, size_t limit) {
  size_t cut = limit;
  size_t back = 0;
  while (back < 3 && cut - back > 0 &&
         (static_cast<unsigned char>(text[cut - back - 1]) & 0xC0) == 0x80)
    ++back;
  if (cut - back > 0) {
    auto lead = static_cast<unsigned char>(text[cut - back - 1]);
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (need > back + 1) cut -= back + 1;
  }
  if (cut > 1 && text[cut - 1] == '\r') --cut;
  return cut == 0 ? limit : cut;
}

// Cuts a byte stream into lines: the line feed is dropped, and one carriage return before it;
// bytes after the last line feed form a last line as they are. A line longer than the limit is
// handed on in pieces as it comes, so that no line can hold more than the limit in memory.
class LineSplitter {
 public:
  explicit LineSplitter(size_t max_line) : max_line_(max_line) {}

  // False when on_piece asked to stop.
  template <class OnPiece>
  bool feed(const char* p, const char* end, OnPiece& on_piece) {
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (nl == nullptr) {
        partial_.append(p, end);
        return emit_pieces(on_piece, false);
      }
      std::string_view line;
      if (partial_.empty() && !continuing_ && without_line_end(p, nl) <= max_line_) {
        line = std::string_view(p, static_cast<size_t>(nl - p));
      } else {
        partial_.append(p, nl);
        if (!emit_pieces(on_piece, false)) return false;
        line = partial_;
      }
      p = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      bool go_on = true;
      if (!continuing_ || !line.empty())
        go_on = on_piece(LinePiece{line, !continuing_, !continuing_});
      end_line();
      if (!go_on) return false;
    }
    return true;
  }

  template <class OnPiece>
  void finish(OnPiece& on_piece) {
    // Without a line feed after it, a carriage return at the end belongs to the line.
    if (emit_pieces(on_piece, true) && !partial_.empty())
      on_piece(LinePiece{partial_, !continuing_, !continuing_});
    end_line();
  }

 private:
  // The length of the line in [p, end) once a carriage return at its end is dropped.
  static size_t without_line_end(const char* p, const char* end) {
    return static_cast<size_t>(end - p) - (end > p && end[-1] == '\r' ? 1 : 0);
  }

  // Hands on pieces while the line so far is over the limit. Until the stream has ended, a
  // carriage return at the end does not count: it may be the line's end, and a line of exactly
  // the limit followed by CR LF is whole.
  template <class OnPiece>
  bool emit_pieces(OnPiece& on_piece, bool stream_ended) {
    while ((stream_ended ? partial_.size()
                         : without_line_end(partial_.data(), partial_.data() + partial_.size())) >
           max_line_) {
      size_t cut = piece_cut(partial_, max_line_);
      bool go_on =
          on_piece(LinePiece{std::string_view(partial_).substr(0, cut), false, !continuing_});
      continuing_ = true;
      partial_.erase(0, cut);
      if (!go_on) return false;
    }
    return true;
  }

  void end_line() {
    partial_.clear();
    continuing_ = false;
    // Memory a long line needed goes back once it has passed.
    if (partial_.capacity() > 4 * kReadBufferSize) partial_.shrink_to_fit();
  }

  size_t max_line_;
  std::string partial_;
  bool continuing_ = false;  // pieces of the current line were handed on already
};

// Reads the pipe through the splitter until the end of the stream, a failed read, or on_piece
// asking to stop. After the lines of each read, calls after_read with whether further bytes are
// already waiting in the pipe; it may ask to stop too. When pidfd is valid and its process ends,
// the pipe is read on for the linger time, then only what it holds at that moment is taken:
// whoever else holds the pipe's other end cannot keep the reader alive. Returns false when a read
// failed.
template <class OnPiece, class AfterRead>
bool read_pipe_lines(int fd, const posix::Fd* pidfd, size_t max_line,
                     std::chrono::milliseconds linger, OnPiece&& on_piece, AfterRead&& after_read) {
  using Clock = std::chrono::steady_clock;
  LineSplitter splitter(max_line);
  char buf[kReadBufferSize];
  const bool watch_exit = pidfd != nullptr && pidfd->valid();
  bool ended = false;
  Clock::time_point linger_until;
  bool draining = false;
  size_t drain_left = 0;
  bool ok = true;
  bool more_waiting = false;  // the pipe held more bytes after the last read
  int reads_unpolled = 0;
  for (;;) {
    size_t want = sizeof buf;
    // While bytes are known to be waiting a read cannot block, so poll is asked only now and
    // then: often enough to see the agent's end while something else keeps the pipe full.
    if (watch_exit && !draining && (!more_waiting || ++reads_unpolled >= 64)) {
      reads_unpolled = 0;
      pollfd fds[2] = {{fd, POLLIN, 0}, {pidfd->get(), POLLIN, 0}};
      int timeout = -1;
      if (ended) {
        timeout = posix::poll_timeout_until(linger_until);
      }
      int r = ::poll(fds, ended ? 1 : 2, timeout);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        ok = false;
        break;
      }
      if (!ended && (fds[1].revents & POLLIN) != 0) {
        ended = true;
        linger_until = Clock::now() + linger;
      }
      if (ended && Clock::now() >= linger_until) {
        int waiting = 0;
        draining = true;
        drain_left =
            ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0 ? static_cast<size_t>(waiting) : 0;
      } else if (fds[0].revents == 0) {
        continue;
      }
    }
    if (draining) {
      if (drain_left == 0) break;
      want = std::min(want, drain_left);
    }
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;  // lines read before the failure still count
      break;
    }
    if (n == 0) break;
    if (draining) drain_left -= static_cast<size_t>(n);
    if (!splitter.feed(buf, buf + n, on_piece)) {
      after_read(false);
      return true;
    }
    // A full buffer suggests more is waiting; ask the pipe rather than guess, so that a pause
    // in the agent's output never holds lines back.
    int waiting = 0;
    more_waiting = n == static_cast<ssize_t>(sizeof buf) && ::ioctl(fd, FIONREAD, &waiting) == 0 &&
                   waiting > 0;
    if (!after_read(more_waiting)) return true;
  }
  splitter.finish(on_piece);
  after_read(false);
  return ok;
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

AgentStatusState& agent_status_state(const ApplicationHandle& app) {
  return app->states().get<AgentStatusState>("AgentStatusState");
}

void read_output_lines(posix::Fd pipe, std::shared_ptr<posix::Fd> pidfd,
                       OutputLineChannel::Sender sender) {
  // Lines travel in batches, each line ended by a line feed: one allocation and one hand-over
  // per batch instead of per line keeps a chatty agent cheap.
  OutputLines batch;
  bool receiver_gone = false;
  read_pipe_lines(
      pipe.get(), pidfd.get(), AGENT_OUTPUT_LINE_MAX, std::chrono::milliseconds(0),
      [&](const LinePiece& piece) {
        // One bad byte in a log line must not end the agent's output: such a line and the
        // pieces of an over-long one are shown, but nothing in them is acted on.
        bool valid = piece.whole && is_valid_utf8(piece.text);
        if (!valid) batch.echo_only.push_back(batch.text.size());
        if (valid) {
          batch.text.append(piece.text);
        } else {
          batch.text.append(lossy_utf8(piece.text));
        }
        batch.text.push_back('\n');
        return true;
      },
      [&](bool more_waiting) {
        // Lines of reads that follow each other without a pause travel together, up to a bound.
        if (batch.text.empty() || (more_waiting && batch.text.size() < kMaxBatchBytes)) return true;
        receiver_gone = !sender.send(std::move(batch));
        batch = OutputLines();
        return !receiver_gone;
      });
  // Order matters: the receiver may see the channel disconnected only after the pipe is closed.
  pipe.reset();
  sender.close();
}

void collect_stderr_tail(posix::Fd pipe, std::shared_ptr<posix::Fd> pidfd,
                         std::shared_ptr<StderrTail> tail, std::chrono::milliseconds settle) {
  read_pipe_lines(
      pipe.get(), pidfd.get(), STDERR_LINE_MAX, settle,
      [&](const LinePiece& piece) {
        // Of an over-long line the tail keeps its beginning; the page could not show more.
        if (!piece.first || !is_valid_utf8(piece.text)) return true;
        auto lock = tail->lock_or_fatal("stderr_tail");
        if (lock->lines.size() >= STDERR_TAIL_MAX_LINES) lock->lines.pop_front();
        lock->lines.emplace_back(piece.text);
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

void update_tray_status(const ApplicationHandle& app, const AgentStatus& status, TrayShown& shown) {
  std::shared_ptr<TrayIcon> tray = app->tray_by_id(TRAY_ID);
  if (!tray) return;
  if (shown.tray.lock() != tray) shown = TrayShown{tray, std::nullopt, std::nullopt};
  // Each setting waits for the main thread: one that is already shown is not asked for again.
  // A failed one is forgotten, so that the next status tries it anew.
  std::string tooltip = tray_tooltip(status);
  if (shown.tooltip != tooltip) {
    if (tray->set_tooltip(tooltip)) {
      shown.tooltip = std::move(tooltip);
    } else {
      shown.tooltip.reset();
    }
  }
  if (shown.running_picture != status.frpc_running) {
    shown.running_picture.reset();
    auto png = status.frpc_running ? TRAY_ICON_FRPC_RUNNING : TRAY_ICON_FRPC_STOPPED;
    if (auto image = decode_png(png); image && tray->set_icon(*image))
      shown.running_picture = status.frpc_running;
  }
}

std::optional<std::string_view> extract_panel_url(std::string_view line) {
  size_t at = line.find("http://");
  if (at == std::string_view::npos) at = line.find("https://");
  if (at == std::string_view::npos) return std::nullopt;
  return trim_unicode_whitespace(line.substr(at));
}

void handle_output_line(const ApplicationHandle& app, std::string_view line, bool& panel_url_seen,
                        TrayShown& shown) {
  console::print_line_buffered("[agent] ", line);

  std::string_view view = line;
  if (view.substr(0, AGENT_STATUS_PREFIX.size()) == AGENT_STATUS_PREFIX) {
    if (auto status = parse_agent_status(view.substr(AGENT_STATUS_PREFIX.size()))) {
      {
        auto lock = agent_status_state(app).lock_or_fatal("AgentStatusState");
        *lock = *status;
      }
      update_tray_status(app, *status, shown);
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
