// The shell's diagnostics on standard output: whole lines, never interleaved between threads.
//
// Lines are appended to one buffer and written by a single console writer thread, so that no
// other thread ever waits for the descriptor: a standard output that nobody reads (a stuck log
// pipe, a terminal stopped with Ctrl-S) holds back that thread alone, never the main thread, the
// agent's supervision or the process's end. What such an output costs is lines, never memory
// without end: past a cap, lines are dropped and counted, and the count is written where they
// would have been, once the output takes lines again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bx::console {

using namespace std::chrono_literals;

// How long the process's end waits for its last lines to be written before it ends anyway.
inline constexpr std::chrono::milliseconds FINAL_FLUSH_LIMIT = 1s;

// Past this many bytes waiting to be written, echoed lines are dropped (print_line_buffered). It
// holds a few of the longest lines the agent's output is cut into (1 MiB), so that an output that
// keeps up never loses a line to a moment in which the writer was not scheduled.
inline constexpr size_t BUFFER_CAP = 4 * 1024 * 1024;
// The program's own lines are few and tell what it did, so they go on past BUFFER_CAP; only past
// this many bytes waiting are they dropped too.
inline constexpr size_t OWN_LINES_CAP = 2 * BUFFER_CAP;

// Appends one line of the program's own (a line feed is added) and has everything buffered
// written soon. Never waits for the descriptor; dropped and counted past OWN_LINES_CAP.
void print_line(std::string_view line);

// Appends one echoed line of the agent's output, written once the buffer is large or at the next
// flush, so that a burst of output costs few system calls. Never waits for the descriptor: past
// BUFFER_CAP the line is dropped and counted.
void print_line_buffered(std::string_view prefix, std::string_view line);

// The line that stands for lines dropped: echoed ones, and the program's own.
std::string dropped_lines_notice(uint64_t echoed, uint64_t own);

// Has everything buffered written soon; never waits for the descriptor.
void flush();

// Like flush, then waits until every line appended before the call has been written, at most
// for limit. False when the limit passed first (the lines are still written later, if ever).
bool flush_and_wait(std::chrono::milliseconds limit);

// What the process does last before it ends: flush_and_wait(FINAL_FLUSH_LIMIT).
void flush_before_exit();

// Replaces BUFFER_CAP, and OWN_LINES_CAP with twice the value (tests that check every line of a
// flood byte for byte raise them).
void set_buffer_cap(size_t bytes);

// Where standard-output lines go (descriptor 1 unless a test redirects them). Everything appended
// before the call is written to the previous descriptor first; that wait is bounded by
// FINAL_FLUSH_LIMIT, after which the lines still waiting go to the new one.
void set_fd(int fd);

}  // namespace bx::console
