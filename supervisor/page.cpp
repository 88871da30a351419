/*
 * Builds the scripts sent to the main window's page: a fixed head, the text as an escaped string
 * literal, a fixed tail, all wrapped in a block. Without a main window nothing is sent, and the
 * result of eval is ignored.
 */
#include "supervisor/page.h"

#include "context/main_window.h"
#include "platform/text.h"

namespace bx {
namespace {

constexpr std::string_view STAGE_TEXT_SCRIPT_HEAD =
    "let el = document.getElementById('stage-text'); if (el) el.textContent = ";
constexpr std::string_view ERROR_PAGE_SCRIPT_HEAD =
    "const el = document.createElement('div'); el.style.cssText = "
    "'padding:32px;font-family:system-ui;color:#dc2626;white-space:pre-wrap'; el.textContent = ";
constexpr std::string_view ERROR_PAGE_SCRIPT_TAIL = "; document.body.replaceChildren(el);";

}  // namespace

void set_stage_text(const ApplicationHandle& app, std::string_view text) {
  auto main = find_main_window(app);
  if (!main) return;
  std::string script(STAGE_TEXT_SCRIPT_HEAD);
  script += js_string_literal(text);
  script += ';';
  (void)main->webview->eval(page_script(script));
}

void show_agent_error(const ApplicationHandle& app, std::string_view detail) {
  std::string text(AGENT_ERROR_PREFIX);
  text += detail;
  auto main = find_main_window(app);
  if (!main) return;
  std::string script(ERROR_PAGE_SCRIPT_HEAD);
  script += js_string_literal(text);
  script += ERROR_PAGE_SCRIPT_TAIL;
  (void)main->webview->eval(page_script(script));
}

std::string js_string_literal(std::string_view text) {
  // Whole-text check first, so the loop below can copy every byte of 0x80 or above unchanged.
  if (!is_valid_utf8(text)) return "\"\"";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string page_script(std::string_view script) {
  std::string out;
  // Four extra bytes for the "{ " and " }" around the script. The block keeps a const or let such
  // as el local, so running the same script twice does not redeclare it.
  out.reserve(script.size() + 4);
  out += "{ ";
  out += script;
  out += " }";
  return out;
}

}  // namespace bx
