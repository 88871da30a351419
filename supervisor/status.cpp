#include "supervisor/status.h"

#include <nlohmann/json.hpp>

#include "context/icons.h"
#include "context/identity.h"
#include "platform/png.h"

namespace bx {
namespace {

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

bool apply_status_line(const ApplicationHandle& app, std::string_view line, TrayShown& shown) {
  if (line.substr(0, AGENT_STATUS_PREFIX.size()) != AGENT_STATUS_PREFIX) return false;
  auto status = parse_agent_status(line.substr(AGENT_STATUS_PREFIX.size()));
  if (!status) return false;
  {
    auto lock = agent_status_state(app).lock_or_fatal("AgentStatusState");
    *lock = *status;
  }
  update_tray_status(app, *status, shown);
  return true;
}

}  // namespace bx
