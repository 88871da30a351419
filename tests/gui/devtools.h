// A look inside the program's web page through the web engine's remote debugging port: which
// address the page shows, and what a script evaluated in it returns. Just enough HTTP and
// WebSocket for that, on the loopback interface.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace bx::guitest {

struct PageTarget {
  std::string url;
  std::string title;
  std::string socket_path;  // the path of its WebSocket debugger address
};

// The first page listed by the engine listening on 127.0.0.1:port; nothing while it does not
// answer (not started yet, or gone).
std::optional<PageTarget> devtools_page(int port);

// The result of one call of the debugging protocol's method in that page; nothing on any failure
// (no page, an error answer).
std::optional<nlohmann::json> devtools_call(int port, const std::string& method,
                                            const nlohmann::json& params);

// The value of expression evaluated in that page; nothing on any failure (no page, a navigation
// under way, a script that threw), so that callers can poll.
std::optional<nlohmann::json> devtools_evaluate(int port, const std::string& expression);

// A port on 127.0.0.1 that can be bound at the moment, picked below the range the system hands
// out for port 0: the agents of parallel tests bind such ports, and must not take this one in the
// moment between the pick and the web engine's bind. It stays reserved for this process until it
// ends, so that tests running beside it (each a process of its own) never pick it too.
int pick_loopback_port();

}  // namespace bx::guitest
