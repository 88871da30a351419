// The shell's diagnostics on standard output: whole lines, never interleaved between threads.
//
// Lines are appended to one buffer and written by a single console writer thread, so that no
// other thread ever waits for the descriptor: a standard output that nobody reads (a stuck log
// pipe, a terminal stopped with Ctrl-S) holds back that thread alone, never the main thread or the
// process's end.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace bx::console {

using namespace std::chrono_literals;

// How long the process's end waits for its last lines to be written before it ends anyway.
inline constexpr std::chrono::milliseconds FINAL_FLUSH_LIMIT = 1s;

// Past this many bytes waiting to be written, print_line_buffered waits for room.
inline constexpr size_t BUFFER_CAP = 1024 * 1024;

// Appends one line (a line feed is added) and has everything buffered written soon. Never waits
// for the descriptor, even when that takes the buffer past its cap.
void print_line(std::string_view line);

// Appends one line, written once the buffer is large or at the next flush, so a burst of output
// costs few system calls. Waits while the buffer is over BUFFER_CAP: the heavy producer slows
// down to the pace of the output instead of piling up memory.
void print_line_buffered(std::string_view prefix, std::string_view line);

// Has everything buffered written soon; never waits for the descriptor.
void flush();

// Like flush, then waits until every line appended before the call has been written, at most
// for limit. False when the limit passed first (the lines are still written later, if ever).
bool flush_and_wait(std::chrono::milliseconds limit);

// What the process does last before it ends: flush_and_wait(FINAL_FLUSH_LIMIT).
void flush_before_exit();

// Where standard-output lines go (descriptor 1 unless a test redirects them). Everything appended
// before the call is written to the previous descriptor first; that wait is bounded by
// FINAL_FLUSH_LIMIT, after which the lines still waiting go to the new one.
void set_fd(int fd);

}  // namespace bx::console
