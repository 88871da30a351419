// A later (or racing) launch for the single-instance tests, run as a real second process.
//
//   hand_over_helper hand-over <identifier> [args...]
//     Hands its working directory and the args over; ends with 0 when handed over, 1 when it
//     found no running instance (it became the first itself), 2 on an error, 3 when the running
//     instance did not answer.
//   hand_over_helper hold <identifier>
//   hand_over_helper race <identifier>
//     ("race" first waits for one line on standard input, so that many can start together.)
//     Prints "handed" and ends with 0 after a hand-over; or prints "first", keeps listening until
//     standard input ends, then prints "received <count>" and ends with 0; or prints "error ...".
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/plugins/single_instance.h"

namespace {

void say(const std::string& line) {
  std::string out = line + "\n";
  (void)!::write(1, out.data(), out.size());
}

void drain_stdin(bool one_line) {
  char c;
  while (::read(0, &c, 1) == 1) {
    if (one_line && c == '\n') return;
  }
}

std::string working_directory() {
  std::vector<char> buf(4096);
  return ::getcwd(buf.data(), buf.size()) != nullptr ? std::string(buf.data()) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  bx::HandOver mine{working_directory(), std::vector<std::string>(argv + 3, argv + argc)};
  std::atomic<int> received{0};
  if (mode == "race") drain_stdin(true);

  auto r = bx::SingleInstance::start(argv[2], mine, [&](bx::HandOver) {
    ++received;
    return true;
  });
  if (!r) {
    say("error " + r.error().text);
    return 2;
  }
  if (r->role == bx::SingleInstance::Role::kHandedOver) {
    if (mode != "hand-over") say("handed");
    return 0;
  }
  if (r->role == bx::SingleInstance::Role::kNotAnswered) {
    say("not answered");
    return 3;
  }
  if (mode == "hand-over") return 1;
  say("first");
  drain_stdin(false);
  say("received " + std::to_string(received.load()));
  return 0;
}
