// Tests that run a program from outside the project (Node.js, GLib's gio) skip without it on a
// developer's machine. CI (which sets CI=true) installs every such program first, so there a
// missing one fails the test: a skip would drop its checks from every run without anyone noticing.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace bx::test {

inline bool missing_tools_fail() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  std::string_view value = ci;
  return !value.empty() && value != "false" && value != "0";
}

}  // namespace bx::test

// Ends the test because the tool that `what` describes is missing: a skip, or a failure on CI.
#define BX_SKIP_WITHOUT_TOOL(what)                                        \
  do {                                                                    \
    if (::bx::test::missing_tools_fail()) FAIL() << what << " (CI=true)"; \
    GTEST_SKIP() << what;                                                 \
  } while (false)
