// Reading a pipe line by line, also when whoever else holds its other end never closes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "platform/line_splitter.h"
#include "platform/posix/fd.h"

namespace bx::posix {

// What read_lines hands its lines to.
struct LineHandlers {
  // Takes each whole line within the limit and each piece of a longer one (see LineSplitter);
  // false stops the reading.
  std::function<bool(const LinePiece&)> on_piece;
  // Called after the lines of each read with whether further bytes are already waiting in the
  // descriptor, and once with false when the reading ends; false stops the reading.
  std::function<bool(bool more_waiting)> after_read = [](bool) { return true; };
};

// Reads the descriptor through a LineSplitter of max_line until the end of the stream, a failed
// read, or a handler asking to stop. When watched is valid (a process's pidfd) and its process
// ends, the descriptor is read on for the linger time, then only what it holds at that moment is
// taken: whoever else holds the pipe's other end cannot keep the reader alive. Returns false when
// a read failed; the lines read before it were handed on all the same.
bool read_lines(int fd, const Fd* watched, size_t max_line, std::chrono::milliseconds linger,
                const LineHandlers& handlers);

}  // namespace bx::posix
