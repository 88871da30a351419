#include "supervisor/output.h"

#include "context/main_window.h"
#include "platform/posix/console.h"
#include "platform/posix/line_reader.h"
#include "platform/text.h"
#include "platform/url.h"
#include "supervisor/page.h"

namespace bx {
namespace {

constexpr size_t kMaxBatchBytes = 64 * 1024;

}  // namespace

void read_output_lines(posix::Fd pipe, std::shared_ptr<posix::Fd> pidfd,
                       OutputLineChannel::Sender sender) {
  // Lines travel in batches, each line ended by a line feed: one allocation and one hand-over
  // per batch instead of per line keeps a chatty agent cheap.
  OutputLines batch;
  bool receiver_gone = false;
  posix::LineHandlers handlers;
  handlers.on_piece = [&](const LinePiece& piece) {
    // One bad byte in a log line must not end the agent's output: such a line and the pieces of
    // an over-long one are shown, but nothing in them is acted on.
    bool valid = piece.whole && is_valid_utf8(piece.text);
    if (!valid) batch.echo_only.push_back(batch.text.size());
    if (valid) {
      batch.text.append(piece.text);
    } else {
      batch.text.append(lossy_utf8(piece.text));
    }
    batch.text.push_back('\n');
    return true;
  };
  handlers.after_read = [&](bool more_waiting) {
    // Lines of reads that follow each other without a pause travel together, up to a bound.
    if (batch.text.empty() || (more_waiting && batch.text.size() < kMaxBatchBytes)) return true;
    receiver_gone = !sender.send(std::move(batch));
    batch = OutputLines();
    return !receiver_gone;
  };
  posix::read_lines(pipe.get(), pidfd.get(), AGENT_OUTPUT_LINE_MAX, std::chrono::milliseconds(0),
                    handlers);
  // Order matters: the receiver may see the channel disconnected only after the pipe is closed.
  pipe.reset();
  sender.close();
}

void collect_stderr_tail(posix::Fd pipe, std::shared_ptr<posix::Fd> pidfd,
                         std::shared_ptr<StderrTail> tail, std::chrono::milliseconds settle) {
  posix::LineHandlers handlers;
  handlers.on_piece = [&](const LinePiece& piece) {
    // Of an over-long line the tail keeps its beginning; the page could not show more.
    if (!piece.first || !is_valid_utf8(piece.text)) return true;
    auto lock = tail->lock_or_fatal("stderr_tail");
    if (lock->lines.size() >= STDERR_TAIL_MAX_LINES) lock->lines.pop_front();
    lock->lines.emplace_back(piece.text);
    return true;
  };
  posix::read_lines(pipe.get(), pidfd.get(), STDERR_LINE_MAX, settle, handlers);
  // A failed read ends this reader too: retrying a read that keeps failing would spin for ever.
  pipe.reset();
  tail->lock_or_fatal("stderr_tail")->ended = true;
  tail->ended_changed.notify_all();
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

  if (apply_status_line(app, line, shown)) return;
  if (panel_url_seen) return;

  auto candidate = extract_panel_url(line);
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
