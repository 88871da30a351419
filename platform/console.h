// The shell's diagnostics on standard output: whole lines, never interleaved between threads.
#pragma once

#include <string_view>

namespace bx::console {

// Appends one line (a line feed is added) and writes everything buffered.
void print_line(std::string_view line);

// Appends one line and writes only when the buffer is large; the caller flushes once no further
// line is waiting, so a burst of output costs few system calls.
void print_line_buffered(std::string_view prefix, std::string_view line);

void flush();

// Where standard-output lines go (descriptor 1 unless a test redirects them).
void set_fd(int fd);

}  // namespace bx::console
