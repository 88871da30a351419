// The message of one hand-over, from a later launch to the running instance. The client
// half-closes after it, and the listener answers with one acknowledgement byte once the callback
// has returned:
//   "bx-hand-over/1\n"
//   u32 big-endian count of strings (the working directory, then every argument)
//   count times: u32 big-endian byte length, then the bytes (no NUL inside)
// Anything else, more than 1 MiB in all, more than 4096 arguments, or a client that has not
// finished within two seconds is dropped without a callback.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/plugins/single_instance.h"

namespace bx::single_instance {

// The most that one message takes; the listener drops a client that sends more.
inline constexpr size_t kMaxMessageBytes = size_t{1} << 20;
// The listener's answer once the running instance has taken the hand-over.
inline constexpr char kAck = 0x06;

// What a later launch sends. Arguments that cannot be framed (too many, too long, a NUL byte) are
// left out rather than failing the launch: that it was launched is what the running instance
// needs to hear.
std::string hand_over_message(const HandOver& mine);

// The hand-over that a whole message carries; none when it does not follow the format.
std::optional<HandOver> decode(std::string_view in);

}  // namespace bx::single_instance
