// What the supervisor shows in the window's page: the stage text of the start-up page and the
// error page. Every script runs in a block of its own, so that the names it declares end with it
// and any of them can run again, in any order, in the same page.
#pragma once

#include <string>
#include <string_view>

#include "platform/app.h"

namespace bx {

inline constexpr std::string_view AGENT_ERROR_PREFIX = "Agent 启动失败：";
inline constexpr std::string_view AGENT_STARTING_STAGE_TEXT = "正在启动 Agent…";

// Sets the start-up page's status paragraph; pages without it are left alone.
void set_stage_text(const ApplicationHandle& app, std::string_view text);

// Replaces the main window's page body by one red, pre-wrapped text: the prefix and the detail.
// Callable on any thread; does not wait. Without a main window the text is dropped.
void show_agent_error(const ApplicationHandle& app, std::string_view detail);

// The text as a JavaScript string literal in JSON's string form; "\"\"" when the text is not
// valid UTF-8.
std::string js_string_literal(std::string_view text);

// Encloses a page script in a block of its own.
std::string page_script(std::string_view script);

}  // namespace bx
