// The single-instance hand-over against real sockets, locks and second processes.
#include "platform/plugins/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/process.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace bx {
namespace {

namespace fs = std::filesystem;
using posix::Fd;

constexpr const char* kId = "bx-si-test";

// Only a guard against a hang; no test depends on how long anything takes.
constexpr int kSafetyMs = 30'000;

// Collects what the first instance's callback receives, and on which thread.
struct Inbox {
  // Guards both vectors: the callback runs on a thread of the instance, not the test's own (the
  // hand-over test checks that), while the test reads and clears them from its thread.
  std::mutex mutex;
  std::vector<HandOver> received;
  std::vector<std::thread::id> threads;

  // The lambda captures this, so the Inbox must outlive the instance that holds the callback; each
  // test declares its Inbox before the instance for that reason. It always answers true after
  // recording the hand-over and the calling thread.
  std::function<bool(HandOver)> callback() {
    return [this](HandOver h) {
      std::lock_guard lock(mutex);
      received.push_back(std::move(h));
      threads.push_back(std::this_thread::get_id());
      return true;
    };
  }
  // Empties both vectors under the lock and gives back what had been received, so each check sees
  // only the hand-overs since the previous take; the thread ids are dropped unread.
  std::vector<HandOver> take() {
    std::lock_guard lock(mutex);
    threads.clear();
    return std::exchange(received, {});
  }
};

// Each test gets its own temporary root, with a runtime folder "run" and a TMPDIR "tmp" inside it,
// and the environment variables it touches are put back afterwards.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    fs::create_directory(root_ / "run");
    // Owner-only (0700) because a runtime folder serves only when it is the user's own and
    // private; with looser rights the socket would go elsewhere and socket_file() would not match.
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directory(root_ / "tmp");
    // Saved before any change, so TearDown can restore the value the process had, including that
    // the variable was not set at all.
    save("XDG_RUNTIME_DIR");
    save("TMPDIR");
    // What the helper processes and the flock stand-in (no_locks.cpp) read.
    save("BX_TEST_DATA_DIR");
    save("BX_TEST_NO_LOCKS_UNDER");
    save("BX_TEST_LATER_RUNTIME_DIR");
    ::unsetenv("BX_TEST_DATA_DIR");
    ::unsetenv("BX_TEST_NO_LOCKS_UNDER");
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  }
  // Restores every saved variable: a value that existed is written back, one that did not is
  // removed again, so no test leaks its settings into the next.
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void save(const std::string& name) {
    const char* v = ::getenv(name.c_str());
    // nullopt marks a variable that was unset, which differs from one set to the empty string.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }

  // The path an instance takes in the private runtime folder: <root>/run/bx-si-test.sock; its lock
  // file is the same path with ".lock" added.
  fs::path socket_file() const { return root_ / "run" / (std::string(kId) + ".sock"); }

  std::unique_ptr<SingleInstance> start_first(Inbox& inbox) {
    // With no options given, the defaults apply, so no data folder is used and the hand-over limit
    // is not shortened.
    auto r = SingleInstance::start(kId, {"/first", {}}, inbox.callback());
    // EXPECT rather than ASSERT because this helper returns a value; the streamed error text is
    // built only when the check fails, so r.error() is read only for a failed start. Callers
    // ASSERT on the null it returns.
    EXPECT_TRUE(r.ok()) << r.error().text;
    if (!r) return nullptr;
    EXPECT_EQ(r->role, SingleInstance::Role::kFirst) << "found an instance where none should run";
    return std::move(r->instance);
  }

  // A later launch in this same process: true once the running instance acknowledged it.
  static bool hand_over_in_process(const HandOver& h) {
    // Any launch here is meant to find a running instance, so becoming first is itself a failure.
    auto r = SingleInstance::start(kId, h, [](HandOver) {
      ADD_FAILURE() << "became first";
      return true;
    });
    EXPECT_TRUE(r.ok()) << r.error().text;
    // True only for kHandedOver; kNotAnswered or a failed start both count as not acknowledged.
    return r.ok() && r->role == SingleInstance::Role::kHandedOver;
  }

  // Declared before root_, which is set from it in SetUp; the folder and all it holds last as long
  // as the fixture.
  test::TempDir tmp_{"bx-si"};
  fs::path root_;  // tmp_'s
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// --- helpers for second processes and raw clients ----------------------------------------

// The helper program, with pipes on its standard descriptors.
test::Child spawn_helper(const std::vector<std::string>& args, const fs::path& cwd) {
  // The helper program's path comes first, then the caller's arguments, starting with the helper's
  // mode such as "hand-over", "hold" or "race".
  test::Command command;
  command.argv = {HAND_OVER_HELPER};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.cwd = cwd;
  // All three standard streams are pipes: the test writes "go" or closes stdin to end a helper,
  // reads its stdout lines, and reads stderr for failure messages.
  command.in = command.out = command.err = test::Stream::pipe();
  test::Child p = test::start(command);
  EXPECT_TRUE(p.started()) << p.error;
  return p;
}

using test::read_line;

// Its exit status; -1 when it was ended by a signal, or did not end (and was killed).
int exit_status(test::Child& p) {
  // Waits at most kSafetyMs; on a timeout the whole process group is killed and reaped, so a hung
  // helper neither blocks the suite nor outlives it.
  auto status = p.wait(std::chrono::milliseconds(kSafetyMs));
  if (!status) {
    p.signal_group(SIGKILL);
    (void)p.wait(std::chrono::milliseconds(kSafetyMs));
    return -1;
  }
  // A normal exit gives its code; death by a signal falls through to -1, which no test expects.
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

Fd connect_raw(const fs::path& path) {
  // A raw client that speaks the protocol by hand, bypassing SingleInstance, to send malformed or
  // partial messages.
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most sizeof sun_path - 1 bytes into the zeroed address, so the path always stays
  // NUL-terminated; a longer path is cut short.
  path.native().copy(addr.sun_path, sizeof addr.sun_path - 1);
  // A failed connect is recorded but the descriptor is still returned, so the caller's later
  // checks fail too instead of crashing.
  EXPECT_EQ(::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << strerror(errno);
  return s;
}

void send_raw(const Fd& s, const std::string& bytes) {
  size_t sent = 0;
  // send may take only part of a large message, so it loops until every byte is out.
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process.
    ssize_t n = ::send(s.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the listener may drop an oversized message while it is still coming
    sent += static_cast<size_t>(n);
  }
}

// Waits for the listener's answer: the acknowledgement byte, or the end of the connection.
bool acknowledged(const Fd& s) {
  // poll reports the socket readable both when a byte arrived and when the peer closed; kSafetyMs
  // keeps a silent listener from hanging the test.
  pollfd p{s.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, kSafetyMs), 1) << "the listener neither answered nor hung up";
  char c = 0;
  // One byte read means acknowledged; a return of 0 (end of connection) or an error means the
  // message was dropped.
  return ::recv(s.get(), &c, 1, 0) == 1;
}

// Big-endian 32-bit encoding: 1000 becomes the bytes 0x00 0x00 0x03 0xE8.
std::string u32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The wire format as the tests write it: the 15-byte magic line, a count, then each string as a
// length and its bytes. frame({"/cwd", "arg"}) is 15 + 4 + (4 + 4) + (4 + 3) = 34 bytes; the first
// string is the folder, the rest are arguments.
std::string frame(const std::vector<std::string>& strings) {
  std::string out = "bx-hand-over/1\n" + u32(static_cast<uint32_t>(strings.size()));
  for (const auto& s : strings) out += u32(static_cast<uint32_t>(s.size())) + s;
  return out;
}

// Counts entries in a directory; on /proc/self/fd and /proc/self/task this gives the open
// descriptors and the threads of this process.
size_t count_entries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// A later launch that gives up soon, and the data folder that it shares with its instance.
// Waits until the process is in the stopped state, as /proc shows it.
bool wait_until_stopped(pid_t pid) {
  // The state letter follows the last ')' and one space; rfind is used because the command name
  // inside the parentheses may itself contain ')'.
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  // Polls about once a millisecond for up to kSafetyMs tries before giving up.
  for (int i = 0; i < kSafetyMs; ++i) {
    std::ifstream f(stat);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'T')
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A hand-over limit of 200 ms makes a later launch give up quickly on an instance that does not
// answer; with no argument no data folder is used.
SingleInstanceOptions quick(std::optional<fs::path> data_dir = std::nullopt) {
  SingleInstanceOptions options;
  options.data_dir = std::move(data_dir);
  options.hand_over_limit = std::chrono::milliseconds(200);
  return options;
}

// Launches whose arguments the message cannot carry.
std::vector<HandOver> unsendable_arguments() {
  // 4097 arguments are one more than the 4096 a message may carry; 2 << 20 is 2,097,152 bytes,
  // past the 1 MiB limit; the string of length 10 keeps its embedded NUL, which a message may not
  // contain.
  return {
      {"/x", std::vector<std::string>(4097, "a")},
      {"/x", {std::string(2 << 20, 'x')}},
      {"/x", {std::string("nul\0inside", 10)}},
  };
}

// --- the hand-over itself -----------------------------------------------------------------

TEST_F(SingleInstanceTest, LaterLaunchesHandTheirFolderAndArgumentsOverExactly) {
  Inbox inbox;
  auto first = start_first(inbox);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->socket_path(), socket_file());

  struct Case {
    std::string folder;
    std::vector<std::string> args;
  };
  // Cases cover no arguments, non-ASCII folders and arguments, empty strings, a newline, bytes
  // that are not valid UTF-8, and one 100,000-byte argument.
  const std::vector<Case> cases = {
      {"plain", {}},
      {"plain", {"--minimized"}},
      {"wörk dir 作業", {"Grüße", "日本語 の 引数", "", " spaced ", "line\nbreak", "\xff\xfe"}},
      {"plain", {"", "", ""}},
      {"plain", {std::string(100'000, 'x'), "-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " with " + std::to_string(c.args.size()) + " arguments");
    const fs::path cwd = root_ / c.folder;
    fs::create_directories(cwd);
    // The helper's "hand-over" mode launches with kId and the case's arguments from its own
    // working folder cwd.
    std::vector<std::string> argv = {"hand-over", kId};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto p = spawn_helper(argv, cwd);
    EXPECT_EQ(exit_status(p), 0) << read_line(p.stderr_read);
    // The acknowledgement comes after the callback, so it has run by the time the helper ended.
    std::lock_guard lock(inbox.mutex);
    ASSERT_EQ(inbox.received.size(), 1u);
    // The folder is compared in canonical form, since the launch reports its resolved working
    // folder and root_ itself may lie behind a symbolic link.
    EXPECT_EQ(inbox.received[0], (HandOver{fs::canonical(cwd).string(), c.args}));
    // The callback ran on a thread of the instance, not on the test's thread.
    EXPECT_NE(inbox.threads[0], std::this_thread::get_id());
    // Cleared by hand here because the lock is already held; take() would lock the mutex again.
    inbox.received.clear();
    inbox.threads.clear();
  }

  // The most arguments a message may carry still get through, from this very process too.
  const HandOver widest{"/somewhere", std::vector<std::string>(4096, "a")};
  EXPECT_TRUE(hand_over_in_process(widest));
  EXPECT_EQ(inbox.take(), std::vector<HandOver>{widest});

  // Arguments that cannot be framed are left out: the launch itself still arrives.
  for (const auto& h : unsendable_arguments()) {
    EXPECT_TRUE(hand_over_in_process(h));
    // Only the folder comes through; the arguments arrive empty.
    EXPECT_EQ(inbox.take(), (std::vector<HandOver>{{h.cwd, {}}}));
  }
}

// A first instance never sends its own arguments, so arguments that could not be framed must not
// keep it from starting or from serving later launches.
TEST_F(SingleInstanceTest, ArgumentsThatCannotBeHandedOverDoNotStopAFirstInstance) {
  for (const auto& h : unsendable_arguments()) {
    SCOPED_TRACE(std::to_string(h.args.size()) + " arguments");
    Inbox inbox;
    // The instance lives only for one iteration; its end frees the identifier for the next case.
    auto r = SingleInstance::start(kId, h, inbox.callback());
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->role, SingleInstance::Role::kFirst);
    EXPECT_TRUE(hand_over_in_process({"/later", {"y"}}));
    EXPECT_EQ(inbox.take(), (std::vector<HandOver>{{"/later", {"y"}}}));
  }
}

// Checks the socket's type and mode while the instance runs, and that its end removes its files
// and gives back every descriptor and thread it took.
TEST_F(SingleInstanceTest, TheFirstInstanceOwnsAPrivateSocketAndLeavesNothingBehind) {
  {
    // One round first, so that whatever a run time starts lazily with the first thread (the
    // thread sanitizer's helper thread, for one) is there before counting.
    Inbox inbox;
    // Destroyed at the end of this block, before the counts are taken.
    auto warm_up = start_first(inbox);
  }
  const size_t fds_before = count_entries("/proc/self/fd");
  const size_t threads_before = count_entries("/proc/self/task");
  {
    Inbox inbox;
    auto first = start_first(inbox);
    ASSERT_NE(first, nullptr);
    struct stat st {};
    ASSERT_EQ(::lstat(socket_file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Only the owner may connect: the permission bits must be exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(hand_over_in_process({"/a", {"b"}}));
    EXPECT_EQ(inbox.take().size(), 1u);
  }
  // After the instance's end neither the socket nor its lock file is left; symlink_status also
  // catches a dangling link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_file())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_file().string() + ".lock")));
  // Equal counts mean the instance closed every descriptor and joined every thread it started.
  EXPECT_EQ(count_entries("/proc/self/fd"), fds_before);
  EXPECT_EQ(count_entries("/proc/self/task"), threads_before);
}

// --- what a previous instance may have left behind ----------------------------------------

TEST_F(SingleInstanceTest, LeftoversOfEarlierInstancesDoNotBlockTheNextStart) {
  // Each case leaves one kind of leftover at the socket path, then a normal start must still
  // become first and serve a hand-over.
  struct Case {
    const char* name;
    std::function<void(const fs::path& socket)> leave;
  };
  const std::vector<Case> cases = {
      {"a regular file", [](const fs::path& p) { std::ofstream(p) << "junk"; }},
      {"a socket nobody listens on",
       [](const fs::path& p) {
         // Binds and listens, then the lambda returns: the socket file stays on disk with nothing
         // accepting on it.
         Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         p.native().copy(addr.sun_path, sizeof addr.sun_path - 1);
         ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ASSERT_EQ(::listen(s.get(), 1), 0);
       }},
      {"an unlocked lock file",
       [](const fs::path& p) { std::ofstream(p.string() + ".lock") << ""; }},
      {"a killed instance",
       [this](const fs::path& p) {
         // SIGKILL gives the holding helper no chance to clean up, so both its socket and lock
         // file remain, as the two checks confirm.
         auto helper = spawn_helper({"hold", kId}, root_);
         ASSERT_EQ(read_line(helper.stdout_read), "first");
         ASSERT_TRUE(posix::send_signal(helper.pid, SIGKILL).ok());
         (void)helper.wait(std::chrono::milliseconds(kSafetyMs));
         ASSERT_TRUE(fs::exists(fs::symlink_status(p)));
         ASSERT_TRUE(fs::exists(fs::symlink_status(p.string() + ".lock")));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.leave(socket_file());
    Inbox inbox;
    // Each iteration's instance ends with the loop body, so the next case starts with only its own
    // leftover.
    auto first = start_first(inbox);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(hand_over_in_process({"/c", {c.name}}));
    EXPECT_EQ(inbox.take(), (std::vector<HandOver>{{"/c", {c.name}}}));
  }
}

TEST_F(SingleInstanceTest, SimultaneousLaunchesLeaveExactlyOneListener) {
  const fs::path data = root_ / "data";
  struct Case {
    const char* name;
    bool data_folder;
    bool no_locks;  // where the data folder's file system takes none
  };
  const std::vector<Case> cases = {
      {"without a data folder", false, false},
      {"with a data folder", true, false},
      {"with a data folder that takes no locks", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The helpers read these variables at their start, so they are set before spawning and cleared
    // after each case.
    if (c.data_folder) ::setenv("BX_TEST_DATA_DIR", data.c_str(), 1);
    if (c.no_locks) ::setenv("BX_TEST_NO_LOCKS_UNDER", data.c_str(), 1);
    constexpr int kLaunches = 8;
    std::vector<test::Child> launches;
    // Eight helpers are started first, then all released by "go" in quick succession, so their
    // starts overlap as closely as the test can make them.
    for (int i = 0; i < kLaunches; ++i) launches.push_back(spawn_helper({"race", kId}, root_));
    for (auto& l : launches) ASSERT_EQ(::write(l.stdin_write.get(), "go\n", 3), 3);

    std::vector<size_t> firsts;
    for (size_t i = 0; i < launches.size(); ++i) {
      // Each helper reports "first" or "handed"; exactly one may be first.
      const std::string said = read_line(launches[i].stdout_read);
      if (said == "first") {
        firsts.push_back(i);
      } else {
        EXPECT_EQ(said, "handed");
      }
    }
    ASSERT_EQ(firsts.size(), 1u);
    for (size_t i = 0; i < launches.size(); ++i) {
      if (i != firsts[0]) {
        // Every other launch has handed over and must exit cleanly.
        EXPECT_EQ(exit_status(launches[i]), 0);
      }
    }
    auto& first = launches[firsts[0]];
    // Closing its stdin tells the first helper to end; it then reports how many hand-overs it
    // took, which must be the other seven.
    first.stdin_write.reset();
    EXPECT_EQ(read_line(first.stdout_read), "received " + std::to_string(kLaunches - 1));
    EXPECT_EQ(exit_status(first), 0);
    // After the last instance ends, the runtime folder and, when used, the data folder are empty
    // again.
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_file())));
    EXPECT_TRUE(fs::is_empty(root_ / "run"));
    if (c.data_folder) {
      EXPECT_TRUE(fs::is_empty(data));
    }
    ::unsetenv("BX_TEST_DATA_DIR");
    ::unsetenv("BX_TEST_NO_LOCKS_UNDER");
  }
}

// --- clients that do not follow the protocol ----------------------------------------------

TEST_F(SingleInstanceTest, BadMessagesAreDroppedWithoutAnswerOrCallback) {
  Inbox inbox;
  auto first = start_first(inbox);
  ASSERT_NE(first, nullptr);

  // The reference message of 34 bytes; several cases are cut-off prefixes of it.
  const std::string good = frame({"/cwd", "arg"});
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each case must be dropped: no acknowledgement byte and no callback.
  const std::vector<Case> cases = {
      {"nothing", ""},
      {"another protocol", "GET / HTTP/1.1\r\n\r\n"},
      {"magic only", "bx-hand-over/1\n"},
      {"no strings", "bx-hand-over/1\n" + u32(0)},
      {"cut in a count", good.substr(0, 17)},
      {"cut in a length", good.substr(0, 21)},
      {"cut in a string", good.substr(0, good.size() - 1)},
      {"length past the end", "bx-hand-over/1\n" + u32(1) + u32(1000) + "short"},
      {"trailing bytes", good + "x"},
      {"NUL in a string", frame({"/cwd", std::string("a\0b", 3)})},
      {"too many arguments", frame(std::vector<std::string>(4098, ""))},
      {"more than 1 MiB", frame({"/cwd", std::string((1 << 20) + 1, 'x')})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fd s = connect_raw(socket_file());
    send_raw(s, c.bytes);
    ::shutdown(s.get(), SHUT_WR);
    EXPECT_FALSE(acknowledged(s));
  }
  // The same framing, well formed, is taken: the cases above fail for their fault alone.
  Fd s = connect_raw(socket_file());
  send_raw(s, good);
  ::shutdown(s.get(), SHUT_WR);
  EXPECT_TRUE(acknowledged(s));
  EXPECT_EQ(inbox.take(), (std::vector<HandOver>{{"/cwd", {"arg"}}}));
}

TEST_F(SingleInstanceTest, IdleAndSlowClientsNeitherBlockHandOversNorStay) {
  Inbox inbox;
  auto first = start_first(inbox);
  ASSERT_NE(first, nullptr);

  std::vector<Fd> idle;
  // Three clients connect and send nothing.
  for (int i = 0; i < 3; ++i) idle.push_back(connect_raw(socket_file()));
  Fd slow = connect_raw(socket_file());
  // The first 20 bytes of a frame end one byte into the first length, so the message never
  // completes.
  send_raw(slow, frame({"/slow", "never finished"}).substr(0, 20));

  // Served while the others still hold their connections open.
  EXPECT_TRUE(hand_over_in_process({"/now", {"x"}}));
  EXPECT_EQ(inbox.take(), (std::vector<HandOver>{{"/now", {"x"}}}));

  // Each of them is hung up on in the end, without an answer.
  idle.push_back(std::move(slow));
  // Each of them eventually sees the end of the connection without an answer; acknowledged waits
  // at most kSafetyMs for it.
  for (const auto& s : idle) EXPECT_FALSE(acknowledged(s));

  // A flood of more idle clients than are served at once only delays a hand-over.
  std::vector<Fd> flood;
  // Forty connections that never send; they stay open until the end of the test while the next
  // hand-over must still get through.
  for (int i = 0; i < 40; ++i) flood.push_back(connect_raw(socket_file()));
  EXPECT_TRUE(hand_over_in_process({"/after", {}}));
  EXPECT_EQ(inbox.take(), (std::vector<HandOver>{{"/after", {}}}));
}

// --- a running instance that does not answer in time --------------------------------------

TEST_F(SingleInstanceTest, ALaterLaunchThatGetsNoAnswerInTimeSaysSoAndStartsNothing) {
  struct Case {
    const char* name;
    // Starts a first instance that cannot answer now; gives back what lets it go on and then
    // tells how many hand-overs it took.
    std::function<std::function<size_t()>()> busy_first;
  };
  // Shared state for both cases lives outside them, so the functions the cases return, which
  // capture it by reference, stay valid through the loop.
  std::mutex mutex;
  std::condition_variable changed;
  bool go_on = false;
  std::vector<HandOver> taken;
  std::unique_ptr<SingleInstance> in_process;
  std::optional<test::Child> helper;
  const std::vector<Case> cases = {
      {"its callback is busy",
       [&]() -> std::function<size_t()> {
         // The callback blocks until go_on is set, so the instance cannot answer the later launch
         // within its 200 ms limit.
         auto r = SingleInstance::start(kId, {"/first", {}}, [&](HandOver h) {
           std::unique_lock lock(mutex);
           changed.wait(lock, [&] { return go_on; });
           taken.push_back(std::move(h));
           changed.notify_all();
           return true;
         });
         EXPECT_TRUE(r.ok() && r->role == SingleInstance::Role::kFirst);
         if (r.ok()) in_process = std::move(r->instance);
         // Releases the callback, waits until it recorded the hand-over, and unlocks before ending
         // the instance, since the callback takes the same mutex.
         return [&] {
           std::unique_lock lock(mutex);
           go_on = true;
           changed.notify_all();
           changed.wait_for(lock, std::chrono::milliseconds(kSafetyMs),
                            [&] { return !taken.empty(); });
           const size_t n = taken.size();
           lock.unlock();
           in_process.reset();
           return n;
         };
       }},
      {"its process is stopped",
       [&]() -> std::function<size_t()> {
         // The helper becomes the instance, then is stopped with SIGSTOP, so its socket stays but
         // nothing answers.
         helper = spawn_helper({"hold", kId}, root_);
         EXPECT_EQ(read_line(helper->stdout_read), "first");
         EXPECT_TRUE(posix::send_signal(helper->pid, SIGSTOP).ok());
         // The signal is only sent by then: the process may still run for a moment.
         EXPECT_TRUE(wait_until_stopped(helper->pid));
         // Once resumed, the helper serves the queued /later hand-over and then /after; "received
         // 2" means both came, which counts as one late hand-over.
         return [&] {
           EXPECT_TRUE(posix::send_signal(helper->pid, SIGCONT).ok());
           // Served in the order they came, so this one is answered after the earlier one.
           EXPECT_TRUE(hand_over_in_process({"/after", {}}));
           helper->stdin_write.reset();
           const std::string said = read_line(helper->stdout_read);
           EXPECT_EQ(exit_status(*helper), 0);
           return said == "received 2" ? size_t{1} : size_t{0};
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto go_on_and_count = c.busy_first();
    // With quick()'s 200 ms limit the later launch must report kNotAnswered and start no instance
    // beside the running one.
    auto later = SingleInstance::start(
        kId, {"/later", {"x"}},
        [](HandOver) {
          ADD_FAILURE() << "became first beside the running instance";
          return true;
        },
        quick());
    ASSERT_TRUE(later.ok()) << later.error().text;
    EXPECT_EQ(later->role, SingleInstance::Role::kNotAnswered);
    EXPECT_EQ(later->instance, nullptr);
    // The running instance still gets to the hand-over once it can.
    EXPECT_EQ(go_on_and_count(), 1u);
  }
  // Only the in-process case fills taken; the helper counts its own hand-overs.
  EXPECT_EQ(taken, (std::vector<HandOver>{{"/later", {"x"}}}));
}

// --- other users -------------------------------------------------------------------------

TEST_F(SingleInstanceTest, ProcessesOfAnotherUserAreIgnoredOnBothSides) {
  // Skipped without root, since only root can run a helper as another user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  {
    SCOPED_TRACE("a later launch meets a listener of another user");
    // The helper listens at this user's socket path as another user.
    auto foreign = spawn_helper({"foreign-listener", socket_file().string()}, root_);
    ASSERT_EQ(read_line(foreign.stdout_read), "listening");
    auto later = SingleInstance::start(
        kId, {"/secret", {"--token=1"}}, [](HandOver) { return true; }, quick());
    // Not handed over. The lock file is this user's, and held: an instance of this user runs
    // (here the helper, before it became the other user), and none starts beside it.
    ASSERT_TRUE(later.ok()) << later.error().text;
    EXPECT_EQ(later->role, SingleInstance::Role::kNotAnswered);
    foreign.stdin_write.reset();
    // The foreign listener received nothing: no hand-over, with its folder and arguments, went to
    // another user.
    EXPECT_EQ(read_line(foreign.stdout_read), "received 0");
    EXPECT_EQ(exit_status(foreign), 0);
    // Leftovers of the foreign helper are removed so the next block starts clean.
    fs::remove(socket_file());
    fs::remove(socket_file().string() + ".lock");
  }
  {
    SCOPED_TRACE("a client of another user reaches the listener");
    Inbox inbox;
    auto first = start_first(inbox);
    ASSERT_NE(first, nullptr);
    // Open to everyone for this case, so that only the listener's own check stands in the way.
    fs::permissions(root_, fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(root_ / "run", fs::perms::all);
    fs::permissions(socket_file(), fs::perms::all);
    auto foreign = spawn_helper({"foreign-client", socket_file().string()}, root_);
    // The helper connects as another user and reports that its connection was dropped.
    EXPECT_EQ(read_line(foreign.stdout_read), "dropped");
    EXPECT_EQ(exit_status(foreign), 0);
    EXPECT_TRUE(inbox.take().empty());
  }
}

TEST_F(SingleInstanceTest, LockFilesOfAnotherUserArePassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files and processes of another user";
  const fs::path data = root_ / "data";
  fs::create_directory(data);
  struct Case {
    const char* name;
    std::optional<fs::path> data_dir;
    // The other user holds this lock while listening at root_/foreign.sock, so it never answers at
    // this user's socket.
    fs::path lock;             // made by the other user, who holds it and listens elsewhere
    fs::path expected_socket;  // where this user's instance listens then
  };
  const std::vector<Case> cases = {
      {"beside the socket", std::nullopt, socket_file().string() + ".lock",
       root_ / "run" / "bx-si-test-2.sock"},
      {"in the data folder", data, data / "single-instance.lock", socket_file()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(c.lock) << "";
    // Gives the lock file to another account, so this user can neither trust nor replace it.
    ASSERT_EQ(::chown(c.lock.c_str(), 65534, 65534), 0);
    auto foreign = spawn_helper(
        {"foreign-listener", (root_ / "foreign.sock").string(), c.lock.string()}, root_);
    ASSERT_EQ(read_line(foreign.stdout_read), "listening");

    Inbox inbox;
    auto first = SingleInstance::start(kId, {"/first", {}}, inbox.callback(), quick(c.data_dir));
    ASSERT_TRUE(first.ok()) << first.error().text;
    ASSERT_EQ(first->role, SingleInstance::Role::kFirst);
    // A foreign lock beside the socket moves this instance to the next name, bx-si-test-2.sock; a
    // foreign lock in the data folder leaves the socket path unchanged.
    EXPECT_EQ(first->instance->socket_path(), c.expected_socket);
    auto later = SingleInstance::start(
        kId, {"/later", {}}, [](HandOver) { return true; }, quick(c.data_dir));
    ASSERT_TRUE(later.ok()) << later.error().text;
    EXPECT_EQ(later->role, SingleInstance::Role::kHandedOver);
    EXPECT_EQ(inbox.take(), (std::vector<HandOver>{{"/later", {}}}));

    foreign.stdin_write.reset();
    EXPECT_EQ(read_line(foreign.stdout_read), "received 0");
    EXPECT_EQ(exit_status(foreign), 0);
    fs::remove(c.lock);
  }
}

// --- one instance per data folder ---------------------------------------------------------

TEST_F(SingleInstanceTest, OneInstanceRunsPerDataFolderWhateverTheRuntimeFolder) {
  const fs::path data = root_ / "data";
  // Set points XDG_RUNTIME_DIR at the private run folder; unset leaves only the private folder
  // under TMPDIR.
  auto runtime_folder = [&](bool set) {
    if (set) {
      ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");  // the private folder under TMPDIR then
    }
  };
  auto never_first = [](HandOver) {
    ADD_FAILURE() << "became a second instance for the same data folder";
    return true;
  };
  // With no runtime folder and a regular file as TMPDIR, this launch has no folder of its own to
  // listen in.
  auto no_socket_folder_at_all = [&] {
    runtime_folder(false);
    std::ofstream(root_ / "not-a-folder") << "";
    ::setenv("TMPDIR", (root_ / "not-a-folder").c_str(), 1);
  };
  struct Case {
    const char* name;
    std::function<void()> first_environment;
    std::function<void()> later_environment;
  };
  const std::vector<Case> cases = {
      {"the first with a runtime folder, the later without", [&] { runtime_folder(true); },
       [&] { runtime_folder(false); }},
      {"the first without a runtime folder, the later with", [&] { runtime_folder(false); },
       [&] { runtime_folder(true); }},
      {"both with", [&] { runtime_folder(true); }, [&] { runtime_folder(true); }},
      {"both without", [&] { runtime_folder(false); }, [&] { runtime_folder(false); }},
      // It could not listen anywhere itself, yet finds the running instance.
      {"the later without any usable socket folder", [&] { runtime_folder(true); },
       no_socket_folder_at_all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    c.first_environment();
    Inbox inbox;
    auto first = SingleInstance::start(kId, {"/first", {}}, inbox.callback(), quick(data));
    ASSERT_TRUE(first.ok()) << first.error().text;
    ASSERT_EQ(first->role, SingleInstance::Role::kFirst);
    c.later_environment();
    // The same data folder must lead the later launch to the running instance, whichever socket
    // folder each of them uses.
    auto later = SingleInstance::start(kId, {"/later", {c.name}}, never_first, quick(data));
    ASSERT_TRUE(later.ok()) << later.error().text;
    EXPECT_EQ(later->role, SingleInstance::Role::kHandedOver);
    EXPECT_EQ(inbox.take(), (std::vector<HandOver>{{"/later", {c.name}}}));
  }

  // Two data folders are two instances, even with one socket folder; each launch finds its own.
  ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  runtime_folder(true);
  const fs::path other_data = root_ / "other-data";
  Inbox inbox;
  Inbox other_inbox;
  // Two instances with one socket folder but different data folders must both become first,
  // listening at different sockets.
  auto first = SingleInstance::start(kId, {"/first", {}}, inbox.callback(), quick(data));
  auto other =
      SingleInstance::start(kId, {"/other", {}}, other_inbox.callback(), quick(other_data));
  ASSERT_TRUE(first.ok() && other.ok());
  ASSERT_EQ(first->role, SingleInstance::Role::kFirst);
  ASSERT_EQ(other->role, SingleInstance::Role::kFirst);
  EXPECT_NE(first->instance->socket_path(), other->instance->socket_path());
  for (int round = 0; round < 2; ++round) {
    // Each round serves the other data folder first, then the first one; two rounds show each
    // launch keeps finding its own instance.
    for (const auto& [dir, box] : {std::pair{other_data, &other_inbox}, std::pair{data, &inbox}}) {
      auto later = SingleInstance::start(kId, {"/later", {dir.string()}}, never_first, quick(dir));
      ASSERT_TRUE(later.ok()) << later.error().text;
      EXPECT_EQ(later->role, SingleInstance::Role::kHandedOver);
      EXPECT_EQ(box->take(), (std::vector<HandOver>{{"/later", {dir.string()}}}));
    }
  }
  // Nothing of either is left in the data folders.
  first->instance.reset();
  other->instance.reset();
  EXPECT_TRUE(fs::is_empty(data));
  EXPECT_TRUE(fs::is_empty(other_data));
}

// --- failures -----------------------------------------------------------------------------

TEST_F(SingleInstanceTest, StartFailsWithATextWhenNeitherRoleWorksAndLeavesNothing) {
  const fs::path data = root_ / "data";
  const fs::path not_a_folder = root_ / "not-a-folder";
  std::ofstream(not_a_folder) << "";
  struct Case {
    const char* name;
    // Each case prepares the environment and gives the identifier to start with; the loop resets
    // the environment afterwards.
    std::function<std::string()> prepare;  // gives the identifier to start with
    std::optional<fs::path> data_dir;
  };
  const std::vector<Case> cases = {
      {"a folder in the way of the socket",
       [&] {
         // A folder at the socket path blocks both binding and connecting there.
         fs::create_directory(socket_file());
         return std::string(kId);
       },
       std::nullopt},
      {"a socket path too long for the system, in the runtime and in the private folder",
       [&] {
         // A 120-character folder name alone exceeds the 108 bytes of a Linux socket address, so
         // no socket fits in either place.
         fs::path deep = root_ / std::string(120, 'd');
         fs::create_directory(deep);
         fs::permissions(deep, fs::perms::owner_all, fs::perm_options::replace);
         ::setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
         ::setenv("TMPDIR", deep.c_str(), 1);
         return std::string(kId);
       },
       data},
      {"an identifier with a slash", [] { return std::string("a/b"); }, std::nullopt},
      {"an empty identifier", [] { return std::string(); }, std::nullopt},
      // Nothing that a later launch could find: a lock in a folder of its own would let every
      // launch be the first.
      {"neither a data folder nor a usable runtime folder",
       [&] {
         ::setenv("XDG_RUNTIME_DIR", not_a_folder.c_str(), 1);
         return std::string(kId);
       },
       std::nullopt},
      {"a data folder without locks, and no private folder for a lock in its place",
       [&] {
         ::setenv("BX_TEST_NO_LOCKS_UNDER", data.c_str(), 1);
         ::setenv("XDG_RUNTIME_DIR", not_a_folder.c_str(), 1);
         ::setenv("TMPDIR", not_a_folder.c_str(), 1);
         return std::string(kId);
       },
       data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.prepare();
    bool called = false;
    // Default options, without quick(), are used here.
    SingleInstanceOptions options;
    options.data_dir = c.data_dir;
    auto r = SingleInstance::start(
        id, {"/", {}},
        [&](HandOver) {
          called = true;
          return true;
        },
        options);
    // Neither role works, so start must fail with a non-empty text, and the callback never runs.
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().text.empty());
    EXPECT_FALSE(called);
    // Whatever the start made on its way is gone again.
    if (c.data_dir) {
      EXPECT_TRUE(fs::is_empty(*c.data_dir));
    }
    // Nothing made on the way, such as a private folder under TMPDIR, may remain.
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    ::unsetenv("BX_TEST_NO_LOCKS_UNDER");
    // Removes the folder the first case put at the socket path; remove_all does nothing when the
    // path is absent.
    fs::remove_all(socket_file());
  }
}

// --- where the socket lives ---------------------------------------------------------------

TEST_F(SingleInstanceTest, TheRuntimeFolderServesOnlyWhenItIsTheUsersOwnAndPrivate) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    std::function<void()> prepare;
    bool used;
  };
  const fs::path run = root_ / "run";
  const fs::path other = root_ / "other";
  const fs::path deep = root_ / std::string(120, 'd');
  // Returns a closure that recreates the folder with exactly the given rights, so each case starts
  // from scratch.
  auto make_folder = [](const fs::path& dir, fs::perms perms) {
    return [dir, perms] {
      fs::remove_all(dir);
      fs::create_directory(dir);
      fs::permissions(dir, perms, fs::perm_options::replace);
    };
  };
  const bool root = ::geteuid() == 0;
  std::vector<Case> cases = {
      {"the user's own private runtime folder", run.string(), nullptr, true},
      {"a runtime folder that does not exist", (root_ / "missing").string(), nullptr, false},
      {"a runtime folder open to everyone", other.string(),
       make_folder(other, fs::perms::all | fs::perms::sticky_bit), false},
      {"a runtime folder open to its group", other.string(),
       make_folder(other, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec),
       false},
      {"a runtime folder that is a file", other.string(),
       [&] {
         fs::remove_all(other);
         std::ofstream(other) << "";
       },
       false},
      {"a runtime folder that is a symbolic link", other.string(),
       [&] {
         fs::remove_all(other);
         // A link to the private folder is refused, even though its target would serve.
         fs::create_directory_symlink(run, other);
       },
       false},
      {"a socket path too long for the system", deep.string(),
       make_folder(deep, fs::perms::owner_all), false},
      {"relative runtime folder", "run/user", nullptr, false},
      {"empty runtime folder", "", nullptr, false},
  };
  if (root) {
    // Only root can hand a folder to another account.
    cases.push_back({"a runtime folder of another user", other.string(),
                     [&] {
                       make_folder(other, fs::perms::owner_all)();
                       ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
                     },
                     false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.xdg) {
      ::setenv("XDG_RUNTIME_DIR", c.xdg->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    if (c.prepare) c.prepare();
    // Gives the socket path inside the runtime folder, or nullopt when the folder does not serve.
    const auto r = single_instance_runtime_socket(kId);
    if (c.used) {
      EXPECT_EQ(r, fs::path(*c.xdg) / (std::string(kId) + ".sock"));
    } else {
      EXPECT_EQ(r, std::nullopt);
    }
  }
}

TEST_F(SingleInstanceTest, TheFoldersAreThoseOfTheEnvironmentTheProgramStartedWith) {
  // A library moves the runtime folder in the environment after the start; the instance still
  // listens where every other launch with the same start looks.
  const fs::path other = root_ / "other";
  fs::create_directory(other);
  fs::permissions(other, fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("BX_TEST_LATER_RUNTIME_DIR", other.c_str(), 1);
  auto holder = spawn_helper({"hold", kId}, root_);
  ::unsetenv("BX_TEST_LATER_RUNTIME_DIR");
  ASSERT_EQ(read_line(holder.stdout_read), "first");
  // The helper listens in the folder it started with; the folder set later stays empty.
  EXPECT_TRUE(fs::is_socket(socket_file()));
  EXPECT_TRUE(fs::is_empty(other));
  EXPECT_TRUE(hand_over_in_process({"/later", {}}));
  holder.stdin_write.reset();
  EXPECT_EQ(read_line(holder.stdout_read), "received 1");
  EXPECT_EQ(exit_status(holder), 0);
}

TEST_F(SingleInstanceTest, WithoutARuntimeFolderEachInstanceListensInAFreshPrivateFolder) {
  ::setenv("XDG_RUNTIME_DIR", (root_ / "missing").c_str(), 1);
  const fs::path tmp = root_ / "tmp";
  // Another account took every name that a fixed scheme would try in the shared folder first
  // (where it can: as another user, else with files of this one).
  const std::string stem = std::string(kId) + "-" + std::to_string(::geteuid());
  std::vector<fs::path> squatted;
  for (int n = 1; n <= 16; ++n) {
    const fs::path name = tmp / (n == 1 ? stem : stem + "-" + std::to_string(n));
    ASSERT_TRUE(test::take_name_as_another_account(name)) << name;
    squatted.push_back(name);
  }
  // A sorted listing of the shared folder, compared with the sorted squatted names at the end.
  auto in_tmp = [&] {
    std::vector<fs::path> there;
    for (const auto& e : fs::directory_iterator(tmp)) there.push_back(e.path());
    std::sort(there.begin(), there.end());
    return there;
  };
  std::sort(squatted.begin(), squatted.end());

  const fs::path data = root_ / "data";
  const fs::path other_data = root_ / "other-data";
  // 0077 | 0200 masks all rights of group and others and even the owner's write; the private
  // folder must still come out as 0700.
  const mode_t old_mask = ::umask(0077 | 0200);  // the folder is usable whatever the mask
  Inbox inbox;
  Inbox other_inbox;
  auto first = SingleInstance::start(kId, {"/first", {}}, inbox.callback(), quick(data));
  auto other =
      SingleInstance::start(kId, {"/other", {}}, other_inbox.callback(), quick(other_data));
  ::umask(old_mask);
  ASSERT_TRUE(first.ok()) << first.error().text;
  ASSERT_TRUE(other.ok()) << other.error().text;
  ASSERT_EQ(first->role, SingleInstance::Role::kFirst);
  ASSERT_EQ(other->role, SingleInstance::Role::kFirst);
  const fs::path folder = first->instance->socket_path().parent_path();
  EXPECT_NE(folder, other->instance->socket_path().parent_path());
  for (const auto& f : {folder, other->instance->socket_path().parent_path()}) {
    SCOPED_TRACE(f.string());
    EXPECT_EQ(f.parent_path(), tmp);
    EXPECT_TRUE(f.filename().string().starts_with(std::string(kId) + "-"));
    // The chosen folder is none of the names taken in advance.
    EXPECT_EQ(std::find(squatted.begin(), squatted.end(), f), squatted.end());
    struct stat st {};
    ASSERT_EQ(::lstat(f.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  for (const auto& [dir, box] : {std::pair{data, &inbox}, std::pair{other_data, &other_inbox}}) {
    auto later = SingleInstance::start(
        kId, {"/later", {dir.string()}}, [](HandOver) { return true; }, quick(dir));
    ASSERT_TRUE(later.ok()) << later.error().text;
    EXPECT_EQ(later->role, SingleInstance::Role::kHandedOver);
    EXPECT_EQ(box->take(), (std::vector<HandOver>{{"/later", {dir.string()}}}));
  }
  // The folders go with their instances; the shared folder holds only what was there before.
  first->instance.reset();
  other->instance.reset();
  // With both instances ended, only the squatted names remain in the shared folder.
  EXPECT_EQ(in_tmp(), squatted);
}

// --- a socket that goes away while the instance runs --------------------------------------

TEST_F(SingleInstanceTest, ALaterLaunchThatCannotReachAHeldInstanceSaysItDidNotAnswer) {
  const fs::path data = root_ / "data";
  auto never_first = [](HandOver) {
    ADD_FAILURE() << "became a second instance";
    return true;
  };
  struct Case {
    const char* name;
    std::optional<fs::path> data_dir;
    // Leaves an instance that holds its lock but cannot be reached; gives back what holds it.
    std::function<std::shared_ptr<void>(Inbox&)> hold;
  };
  // Starts an instance and deletes its socket right away; the instance still holds its lock.
  auto socket_removed = [](const std::optional<fs::path>& dir) {
    return [dir](Inbox& inbox) -> std::shared_ptr<void> {
      auto r = SingleInstance::start(kId, {"/first", {}}, inbox.callback(), quick(dir));
      EXPECT_TRUE(r.ok() && r->role == SingleInstance::Role::kFirst);
      if (!r.ok() || !r->instance) return nullptr;
      // It looks for its socket only once a minute, long after this launch.
      EXPECT_TRUE(fs::remove(r->instance->socket_path()));
      // The holder is returned as shared_ptr<void>, so an instance and a bare descriptor fit the
      // same case type.
      return std::shared_ptr<SingleInstance>(std::move(r->instance));
    };
  };
  const std::vector<Case> cases = {
      {"its socket was removed", std::nullopt, socket_removed(std::nullopt)},
      {"its socket was removed, with a data folder", data, socket_removed(data)},
      {"its lock is held by one that never listens", std::nullopt,
       [this](Inbox&) -> std::shared_ptr<void> {
         // The test itself holds the lock with no listener anywhere.
         auto held = std::make_shared<Fd>(::open((socket_file().string() + ".lock").c_str(),
                                                 O_RDWR | O_CREAT | O_CLOEXEC, 0600));
         EXPECT_EQ(::flock(held->get(), LOCK_EX | LOCK_NB), 0);
         return held;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inbox inbox;
    auto holder = c.hold(inbox);
    ASSERT_NE(holder, nullptr);
    // The lock shows an instance runs, but nothing answers at the socket path, so the later launch
    // must give up with kNotAnswered.
    auto later = SingleInstance::start(kId, {"/later", {}}, never_first, quick(c.data_dir));
    ASSERT_TRUE(later.ok()) << later.error().text;
    EXPECT_EQ(later->role, SingleInstance::Role::kNotAnswered);
    EXPECT_EQ(later->instance, nullptr);
    EXPECT_TRUE(inbox.take().empty());
    // Releases the instance or descriptor, then removes the lock file so the next case starts
    // clean.
    holder.reset();
    fs::remove(socket_file().string() + ".lock");
  }
}

TEST_F(SingleInstanceTest, TheRunningInstanceListensAgainOnceItsSocketHasGone) {
  const fs::path data = root_ / "data";
  const fs::path run = root_ / "run";
  struct Case {
    const char* name;
    std::optional<fs::path> data_dir;
    bool runtime_folder;  // else a fresh folder under TMPDIR
    std::function<void(const fs::path& socket)> remove;
  };
  // Removes only the socket; the instance keeps its lock and must notice the gap on its own.
  auto socket_only = [](const fs::path& socket) { fs::remove(socket); };
  const std::vector<Case> cases = {
      {"the socket", std::nullopt, true, socket_only},
      {"the socket, with a data folder", data, true, socket_only},
      {"the socket and the lock of its name", data, true,
       [](const fs::path& socket) {
         fs::remove(socket);
         fs::remove(socket.string() + ".lock");
       }},
      {"the runtime folder, made anew", data, true,
       [&](const fs::path&) {
         fs::remove_all(run);
         fs::create_directory(run);
         fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
       }},
      {"the private folder under TMPDIR", data, false,
       [](const fs::path& socket) { fs::remove_all(socket.parent_path()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("XDG_RUNTIME_DIR", (c.runtime_folder ? run : root_ / "missing").c_str(), 1);
    Inbox inbox;
    SingleInstanceOptions options = quick(c.data_dir);
    // Checking every 5 ms lets the instance notice the removal well within the test's waiting
    // time.
    options.socket_check_interval = std::chrono::milliseconds(5);
    auto first = SingleInstance::start(kId, {"/first", {}}, inbox.callback(), options);
    ASSERT_TRUE(first.ok()) << first.error().text;
    ASSERT_EQ(first->role, SingleInstance::Role::kFirst);
    const fs::path before = first->instance->socket_path();
    c.remove(before);
    // Once it gives a place where a socket is, it listens there and has recorded it.
    bool back = false;
    // Polls about once a millisecond until socket_path() names an actual socket, for at most
    // kSafetyMs tries.
    for (int i = 0; i < kSafetyMs && !back; ++i) {
      struct stat st {};
      back = ::lstat(first->instance->socket_path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
      if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(back) << "it never listened again";
    if (!c.runtime_folder) {
      // A removed private folder is replaced by a new one, not recreated under the same name.
      EXPECT_NE(first->instance->socket_path().parent_path(), before.parent_path());
    }
    // Default options here: the launch does not use quick()'s short limit.
    SingleInstanceOptions later_options;
    later_options.data_dir = c.data_dir;
    auto later = SingleInstance::start(
        kId, {"/later", {c.name}},
        [](HandOver) {
          ADD_FAILURE() << "became a second instance";
          return true;
        },
        later_options);
    ASSERT_TRUE(later.ok()) << later.error().text;
    EXPECT_EQ(later->role, SingleInstance::Role::kHandedOver);
    EXPECT_EQ(inbox.take(), (std::vector<HandOver>{{"/later", {c.name}}}));
    // After the instance ends, neither the socket folders nor the data folder hold anything.
    first->instance.reset();
    EXPECT_TRUE(fs::is_empty(run));
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
    if (c.data_dir) {
      EXPECT_TRUE(fs::is_empty(*c.data_dir));
    }
  }
}

// --- a launch that meets an instance on its way out ---------------------------------------

TEST_F(SingleInstanceTest, ALaunchThatLocksTheFileItsHolderJustRemovedIsNotASecondInstance) {
  const fs::path data = root_ / "data";
  // Runs once without and once with a data folder.
  for (const auto& data_dir : {std::optional<fs::path>(), std::optional<fs::path>(data)}) {
    SCOPED_TRACE(data_dir ? "with a data folder" : "without a data folder");
    Inbox old_inbox;
    auto holder = SingleInstance::start(kId, {"/old", {}}, old_inbox.callback(), quick(data_dir));
    ASSERT_TRUE(holder.ok() && holder->role == SingleInstance::Role::kFirst);
    Inbox new_inbox;
    std::unique_ptr<SingleInstance> successor;
    SingleInstanceOptions options;
    options.data_dir = data_dir;
    // The launch has opened the instance's lock file. Right then the instance ends: it removes
    // that file and lets go of it, and the next launch becomes the instance with a new file at
    // the same path. The lock on the removed file is free, and worth nothing.
    options.before_lock = [&](const fs::path&) {
      if (!holder->instance) return;
      holder->instance.reset();
      // The successor becomes first with a fresh lock file at the same path.
      auto next = SingleInstance::start(kId, {"/next", {}}, new_inbox.callback(), quick(data_dir));
      ASSERT_TRUE(next.ok() && next->role == SingleInstance::Role::kFirst);
      successor = std::move(next->instance);
    };
    auto later = SingleInstance::start(
        kId, {"/later", {}},
        [](HandOver) {
          ADD_FAILURE() << "became a second instance";
          return true;
        },
        options);
    ASSERT_TRUE(later.ok()) << later.error().text;
    // The launch must notice that its lock is on a removed file and hand over to the successor
    // instead of becoming a second instance.
    EXPECT_EQ(later->role, SingleInstance::Role::kHandedOver);
    EXPECT_EQ(new_inbox.take(), (std::vector<HandOver>{{"/later", {}}}));
    // The ended instance received nothing.
    EXPECT_TRUE(old_inbox.take().empty());
  }
}

// --- a data folder whose file system takes no locks ---------------------------------------

class NoLocksInTheDataFolder : public SingleInstanceTest {
 protected:
  void SetUp() override {
    SingleInstanceTest::SetUp();
    data_ = root_ / "data";
    fs::create_directory(data_);
    ::setenv("BX_TEST_NO_LOCKS_UNDER", data_.c_str(), 1);
    // The stand-in really answers as such a file system does, so the tests below take the path
    // that a home without a lock service takes.
    Fd probe(::open((data_ / "probe").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_NE(::flock(probe.get(), LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(errno, ENOLCK);
    fs::remove(data_ / "probe");
  }

  fs::path data_;
};

TEST_F(NoLocksInTheDataFolder, ALockOnThisMachineDecidesAndTheDataFolderSaysWhere) {
  // Usable points XDG_RUNTIME_DIR at the private run folder; otherwise at a missing folder, so a
  // private folder under TMPDIR is used.
  auto runtime_folder = [&](bool usable) {
    ::setenv("XDG_RUNTIME_DIR", (usable ? root_ / "run" : root_ / "missing").c_str(), 1);
  };
  struct Case {
    const char* name;
    bool first_runtime;
    bool later_runtime;
  };
  const std::vector<Case> cases = {
      {"both with a runtime folder", true, true},
      {"both without", false, false},
      {"the first with a runtime folder, the later without", true, false},
      {"the first without a runtime folder, the later with", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_folder(c.first_runtime);
    Inbox inbox;
    auto first = SingleInstance::start(kId, {"/first", {}}, inbox.callback(), quick(data_));
    ASSERT_TRUE(first.ok()) << first.error().text;
    ASSERT_EQ(first->role, SingleInstance::Role::kFirst);
    const fs::path folder = first->instance->socket_path().parent_path();
    // The socket's folder lies directly under root_ when run is used, or under root_/tmp when a
    // private folder was made there.
    EXPECT_EQ(folder.parent_path(), c.first_runtime ? root_ : root_ / "tmp");
    runtime_folder(c.later_runtime);
    auto later = SingleInstance::start(
        kId, {"/later", {c.name}},
        [](HandOver) {
          ADD_FAILURE() << "became a second instance";
          return true;
        },
        quick(data_));
    ASSERT_TRUE(later.ok()) << later.error().text;
    EXPECT_EQ(later->role, SingleInstance::Role::kHandedOver);
    EXPECT_EQ(inbox.take(), (std::vector<HandOver>{{"/later", {c.name}}}));
    // With the instance ended, nothing remains in the data folder or in either socket folder.
    first->instance.reset();
    EXPECT_TRUE(fs::is_empty(data_));
    EXPECT_TRUE(fs::is_empty(root_ / "run"));
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
  }
}

TEST_F(NoLocksInTheDataFolder, TheDataFolderNamesALockThatCountsOnlyWhenHeldInAPrivateFolder) {
  // Held by this test, so that a launch that took the record on trust would wait for it.
  const fs::path open = root_ / "open";
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directory(open);
  fs::permissions(open, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
  // Creates the file and holds an exclusive lock on it for as long as the returned descriptor
  // lives.
  auto held_lock = [](const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    return fd;
  };
  struct Case {
    const char* name;
    fs::path named;  // the lock that the data folder's record names
  };
  const std::vector<Case> cases = {
      {"a held lock in a folder that others may write to", open / "x.lock"},
      {"a link to a held lock", elsewhere / "link.lock"},
      {"a lock that nobody holds", elsewhere / "free.lock"},
      {"a lock that is not there", elsewhere / "gone.lock"},
  };
  // Held until the end of the test, so a launch that trusted the record naming them would wait on
  // them.
  Fd open_lock = held_lock(open / "x.lock");
  Fd linked_lock = held_lock(root_ / "target.lock");
  fs::create_symlink(root_ / "target.lock", elsewhere / "link.lock");
  std::ofstream(elsewhere / "free.lock") << "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The data folder's record is written by hand: a socket path on the first line, the lock it
    // names on the second, rewritten before each case.
    std::ofstream(data_ / "single-instance.lock") << (root_ / "run" / "x.sock").string() << "\n"
                                                  << c.named.string() << "\n";
    Inbox inbox;
    auto first = SingleInstance::start(kId, {"/first", {}}, inbox.callback(), quick(data_));
    ASSERT_TRUE(first.ok()) << first.error().text;
    // In every case the named lock does not count, so the start becomes first.
    EXPECT_EQ(first->role, SingleInstance::Role::kFirst);
  }
}

}  // namespace
}  // namespace bx
