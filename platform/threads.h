// Starting detached threads, where a thread that cannot be started is fatal to the caller.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

#include "platform/posix/fatal.h"
#include "platform/result.h"

namespace bx {

template <class Body>
void spawn_detached(Body body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    fatal("failed to spawn thread: " + os_error_text(e.code().value()));
  }
}

}  // namespace bx
