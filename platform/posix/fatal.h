// A fatal error ends the thread that meets it: the agent and reader threads end alone, the main
// thread ends the process with status 101. It travels as an exception so that every lock held on
// the way out marks its mutex as poisoned.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

namespace bx {

class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fatal(const std::string& message);

// Runs body; a fatal error (or any other exception) that leaves it is reported on standard error
// as one line naming the thread, and the thread then ends normally.
void run_thread_body(const char* thread_name, const std::function<void()>& body);

// How long print_error_line waits for its turn and for standard error, in all.
inline constexpr std::chrono::milliseconds ERROR_LINE_LIMIT = std::chrono::seconds(1);

// Writes one whole line (a line feed is added) to standard error, one line at a time. A standard
// error that nobody reads must not hold back the thread, least of all the main thread on its way
// out: whatever was not written within ERROR_LINE_LIMIT is dropped.
void print_error_line(std::string_view line);

// Replaces ERROR_LINE_LIMIT (tests shorten it).
void set_error_line_limit(std::chrono::milliseconds limit);

}  // namespace bx
