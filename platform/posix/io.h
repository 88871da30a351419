// The loops that every caller of read(), write() and nanosleep() needs (a signal may cut each
// short, and a write may take only part of the bytes), and the time left for a poll() until a
// deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string_view>

#include "platform/result.h"

namespace bx::posix {

// Writes every byte, going on after a partial write and after a signal that interrupted the call.
// A non-blocking descriptor that is full is waited for, as a blocking one would be. Fails on the
// first failure with the system's text, or with "failed to write whole buffer" for a write that
// took no byte (the system reports no error for it); how much was written by then is not known.
Status write_all(int fd, std::string_view bytes);

// One read(2) of at most size bytes, made again while a signal interrupts it before it read
// anything; otherwise its result and errno are read(2)'s.
ssize_t read_some(int fd, void* buf, size_t size);

// Sleeps for the whole duration: a signal that interrupts the sleep does not shorten it.
void sleep_for(std::chrono::nanoseconds duration);

// The milliseconds from now until the deadline, as poll() takes them: rounded up, so that a wait
// never ends before the deadline; 0 once it has passed (poll() reads a negative timeout as no
// limit at all); at most INT_MAX.
int poll_timeout_until(std::chrono::steady_clock::time_point deadline);
// The same from the given moment instead of the clock's, so that its edges can be checked exactly.
int poll_timeout_until(std::chrono::steady_clock::time_point deadline,
                       std::chrono::steady_clock::time_point now);

}  // namespace bx::posix
