// A stand-in for the agent, driven by a small script in the environment, so that tests can make
// it print, misbehave and end in every way the shell must handle.
//
// The file "fake-agent-script" in the working directory holds one command per line;
// "fake-agent-script-<n>" replaces it for the n-th start in the same working directory (counted
// in the file "fake-agent-runs"). Commands:
//   out TEXT       TEXT and a line feed on standard output (escapes: \n \r \t \\ \xHH)
//   raw TEXT       TEXT on standard output, nothing added
//   err TEXT       TEXT and a line feed on standard error
//   errlines N     N lines "stderr line <i>" on standard error
//   flood BYTES    BYTES of 100-byte lines on standard output
//   sleep MS       sleep
//   ignore_term    ignore SIGTERM
//   close_out      close standard output and standard error
//   wait_stdin     read standard input until it ends
//   nofile         write its soft and hard limits on open files, "<soft> <hard>", to
//                  "fake-agent-nofile-<n>"
//   install_upgrade copy this program to the path after "--upgrade-target"
//   write_config T write T to the path after "--config" and make it world-readable
//   touch NAME     create the file NAME in the working directory
//   await NAME     wait until the file NAME appears in the working directory
//   record         write arguments, working directory and pid to "fake-agent-run-<n>"
//   env NAMES      write "NAME=value" (or "NAME unset") for each of the space-separated NAMES to
//                  "fake-agent-env-<n>"
//   serve COLOR TEXT
//                  answer HTTP on 127.0.0.1 from a background thread with a page that shows TEXT
//                  on a COLOR (CSS) background filling the window, then print
//                  "panel: http://127.0.0.1:<port>/" on standard output (exit 1 if it cannot)
//   serve_at SUFFIX COLOR TEXT
//                  the same, with SUFFIX (no spaces) appended to the address printed; every path
//                  is answered with the page
//   serve_on PORT COLOR TEXT
//                  the same on that port, so that a later start serves the page of the same origin
//   term_touch NAME
//                  on SIGTERM, write to the file NAME in the working directory "input closed"
//                  when standard input had ended by then, else "input open", and exit with 0
//   repeat FD N TEXT
//                  TEXT (escapes as for out) N times on descriptor FD, nothing added
//   status_flood N the same status line N times (rounded up to a thousand)
//   hold_output    start a process that keeps standard output and standard error open after this
//                  one ended, until the file "release-holder" appears in the working directory
//                  (at most 30 s)
//   helper NAME    start a process in this one's process group that holds none of the pipes,
//                  writes its pid to the file NAME in the working directory and lives on after
//                  this one ended (at most 30 s), as a tunnel the agent started would; a SIGTERM
//                  does not end it, it only creates the file NAME.term
//   keep_writing   start a process that keeps writing lines of one character to standard output
//                  (a pipe made to hold 1 MiB: a reader that handles the lines one by one never
//                  finds it empty): "y" while this one runs, "z" once it has ended; until the
//                  output is closed, the file "release-holder" appears in the working directory,
//                  or 30 s have passed. This one goes on once the pipe is at least half full.
//   late_err MS TEXT
//                  start a process that writes TEXT and a line feed to standard error MS after
//                  this one ended
//   hang           wait for ever
//   signal N       raise signal N
//   exit N         exit with N (the script's end exits with 0)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "examples/tiny_http_server.h"

namespace {

void write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The file appears under its name only once it is whole: a test that sees it may end this agent
// (a stop sends SIGTERM at once) and reads it all the same.
void publish(const std::string& name, const std::string& text) {
  const std::string part = name + ".part";
  std::ofstream(part, std::ios::binary) << text;
  rename(part.c_str(), name.c_str());
}

std::string unescape(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\' || i + 1 == in.size()) {
      out.push_back(in[i]);
      continue;
    }
    char c = in[++i];
    if (c == 'n')
      out.push_back('\n');
    else if (c == 'r')
      out.push_back('\r');
    else if (c == 't')
      out.push_back('\t');
    else if (c == 'x' && i + 2 < in.size()) {
      out.push_back(static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else
      out.push_back(c);
  }
  return out;
}

std::string html_text(const std::string& in) {
  std::string out;
  for (char c : in) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out.push_back(c);
  }
  return out;
}

// The colour fills the whole viewport so that a screenshot of the window can tell the page is
// shown from the colour of nearly any pixel; the text stays small in a corner for the same reason.
bool serve_panel(const std::string& color, const std::string& text, const std::string& suffix = "",
                 uint16_t port = 0) {
  bx::demo::Listener listener = bx::demo::listen_loopback(port);
  if (listener.fd < 0) {
    write_all(2, std::string("serve: cannot listen: ") + std::strerror(errno) + "\n");
    return false;
  }
  std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + html_text(text) +
      "</title><style>html,body{margin:0;height:100%}body{background:" + color +
      ";font:14px sans-serif}</style></head><body>" + html_text(text) + "</body></html>";
  bx::demo::serve_in_background(listener.fd, [page](const std::string&) {
    return bx::demo::HttpResponse{200, "text/html; charset=utf-8", page};
  });
  write_all(1, "panel: http://127.0.0.1:" + std::to_string(listener.port) + "/" + suffix + "\n");
  return true;
}

char term_file[4096];

void record_term_and_exit(int) {
  pollfd input{0, POLLIN, 0};
  char byte;
  // Ended: the writer is gone (and nothing is left unread, or what is left is read to its end).
  bool closed = ::poll(&input, 1, 0) == 1 && (input.revents & (POLLHUP | POLLERR)) != 0;
  if (!closed && (input.revents & POLLIN) != 0) closed = ::read(0, &byte, 1) == 0;
  int fd = ::open(term_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const char* text = closed ? "input closed" : "input open";
    (void)!::write(fd, text, std::strlen(text));
    ::close(fd);
  }
  ::_exit(0);
}

void note_term(int) {
  int fd = ::open(term_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

int next_run() {
  int runs = 0;
  std::ifstream("fake-agent-runs") >> runs;
  std::ofstream("fake-agent-runs") << runs + 1;
  return runs + 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Writes to an output the shell stopped reading fail instead of ending this program, so that
  // scripts reach their later steps.
  signal(SIGPIPE, SIG_IGN);
  int run = next_run();
  std::ifstream per_run("fake-agent-script-" + std::to_string(run));
  std::ifstream common("fake-agent-script");
  std::stringstream lines;
  lines << (per_run ? per_run.rdbuf() : common.rdbuf());
  std::string line;
  while (std::getline(lines, line)) {
    std::string verb = line.substr(0, line.find(' '));
    std::string arg = line.size() > verb.size() ? line.substr(verb.size() + 1) : "";
    if (verb == "out") {
      write_all(1, unescape(arg) + "\n");
    } else if (verb == "raw") {
      write_all(1, unescape(arg));
    } else if (verb == "err") {
      write_all(2, unescape(arg) + "\n");
    } else if (verb == "errlines") {
      for (int i = 1; i <= std::stoi(arg); ++i)
        write_all(2, "stderr line " + std::to_string(i) + "\n");
    } else if (verb == "flood") {
      std::string chunk;
      std::string l(99, 'x');
      l.push_back('\n');
      for (int i = 0; i < 1024; ++i) chunk += l;
      long long left = std::stoll(arg);
      while (left > 0) {
        size_t n =
            static_cast<size_t>(std::min<long long>(left, static_cast<long long>(chunk.size())));
        write_all(1, chunk.substr(0, n));
        left -= static_cast<long long>(n);
      }
    } else if (verb == "sleep") {
      usleep(static_cast<useconds_t>(std::stoi(arg)) * 1000);
    } else if (verb == "ignore_term") {
      signal(SIGTERM, SIG_IGN);
    } else if (verb == "close_out") {
      close(1);
      close(2);
    } else if (verb == "wait_stdin") {
      char buf[256];
      while (read(0, buf, sizeof buf) > 0) {
      }
    } else if (verb == "record") {
      std::ostringstream f;
      for (int i = 0; i < argc; ++i) f << argv[i] << "\n";
      char cwd[4096];
      f << "cwd=" << (getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
      f << "pid=" << getpid() << "\n";
      publish("fake-agent-run-" + std::to_string(run), f.str());
    } else if (verb == "env") {
      std::ostringstream f;
      std::istringstream names(arg);
      for (std::string name; names >> name;) {
        const char* value = getenv(name.c_str());
        f << name << (value ? "=" + std::string(value) : std::string(" unset")) << "\n";
      }
      publish("fake-agent-env-" + std::to_string(run), f.str());
    } else if (verb == "nofile") {
      rlimit limit{};
      getrlimit(RLIMIT_NOFILE, &limit);
      publish("fake-agent-nofile-" + std::to_string(run),
              std::to_string(limit.rlim_cur) + " " + std::to_string(limit.rlim_max));
    } else if (verb == "install_upgrade" || verb == "write_config") {
      std::string target;
      const char* flag = verb == "install_upgrade" ? "--upgrade-target" : "--config";
      for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == flag) target = argv[i + 1];
      }
      std::filesystem::create_directories(std::filesystem::path(target).parent_path());
      if (verb == "install_upgrade") {
        std::filesystem::copy_file("/proc/self/exe", target,
                                   std::filesystem::copy_options::overwrite_existing);
      } else {
        std::ofstream(target) << arg;
        chmod(target.c_str(), 0644);
      }
    } else if (verb == "serve") {
      size_t space = arg.find(' ');
      if (!serve_panel(arg.substr(0, space),
                       space == std::string::npos ? "" : arg.substr(space + 1)))
        return 1;
    } else if (verb == "serve_at") {
      std::istringstream words(arg);
      std::string suffix, color, text;
      words >> suffix >> color;
      std::getline(words, text);
      if (!serve_panel(color, text.empty() ? text : text.substr(1), suffix)) return 1;
    } else if (verb == "serve_on") {
      std::istringstream words(arg);
      unsigned port = 0;
      std::string color, text;
      words >> port >> color;
      std::getline(words, text);
      if (!serve_panel(color, text.empty() ? text : text.substr(1), "", uint16_t(port))) return 1;
    } else if (verb == "term_touch") {
      std::snprintf(term_file, sizeof term_file, "%s", arg.c_str());
      signal(SIGTERM, record_term_and_exit);
    } else if (verb == "touch") {
      std::ofstream(arg) << "";
    } else if (verb == "await") {
      while (!std::filesystem::exists(arg)) usleep(10000);
    } else if (verb == "repeat") {
      std::istringstream words(arg);
      int fd = 1;
      long long n = 0;
      words >> fd >> n;
      std::string text;
      std::getline(words, text);
      text = unescape(text.empty() ? text : text.substr(1));
      std::string chunk;
      for (int i = 0; i < 4096 && i < n; ++i) chunk += text;
      for (long long left = n; left > 0; left -= 4096)
        write_all(fd, left >= 4096 ? chunk : chunk.substr(0, text.size() * left));
    } else if (verb == "status_flood") {
      std::string chunk;
      for (int i = 0; i < 1000; ++i)
        chunk += "AGENT_STATUS: {\"registered\":true,\"frpcRunning\":true,\"tunnelCount\":2}\n";
      for (long long left = std::stoll(arg); left > 0; left -= 1000) write_all(1, chunk);
    } else if (verb == "hold_output" || verb == "late_err") {
      pid_t self = getpid();
      if (fork() == 0) {
        close(0);
        // Outlive the agent first, so that its end is what the shell has to notice.
        for (int i = 0; i < 30000 && getppid() == self; ++i) usleep(1000);
        if (verb == "late_err") {
          size_t space = arg.find(' ');
          usleep(static_cast<useconds_t>(std::stoi(arg.substr(0, space))) * 1000);
          write_all(2, unescape(arg.substr(space + 1)) + "\n");
          _exit(0);
        }
        for (int i = 0; i < 30000 && access("release-holder", F_OK) != 0; ++i) usleep(1000);
        _exit(0);
      }
    } else if (verb == "helper") {
      if (fork() == 0) {
        std::snprintf(term_file, sizeof term_file, "%s.term", arg.c_str());
        signal(SIGTERM, note_term);
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
        // Written whole before it appears under its name, so that a reader never sees a part.
        std::string part = arg + ".part";
        int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        write_all(fd, std::to_string(getpid()));
        close(fd);
        rename(part.c_str(), arg.c_str());
        for (int i = 0; i < 300; ++i) usleep(100 * 1000);
        _exit(0);
      }
    } else if (verb == "keep_writing") {
      (void)fcntl(1, F_SETPIPE_SZ, 1 << 20);
      pid_t self = getpid();
      if (fork() == 0) {
        close(0);
        std::string chunk;
        for (int i = 0; i < 32768; ++i) chunk += "y\n";
        const time_t until = time(nullptr) + 30;
        for (long n = 0;; ++n) {
          if (chunk[0] == 'y' && getppid() != self) {
            for (size_t i = 0; i < chunk.size(); i += 2) chunk[i] = 'z';
          }
          if (::write(1, chunk.data(), chunk.size()) < 0 && errno != EINTR) _exit(0);
          if (n % 64 == 0 && (access("release-holder", F_OK) == 0 || time(nullptr) > until))
            _exit(0);
        }
      }
      const int size = fcntl(1, F_GETPIPE_SZ);
      for (int i = 0, queued = 0; i < 30000 && ioctl(1, FIONREAD, &queued) == 0; ++i) {
        if (queued >= size / 2) break;
        usleep(1000);
      }
    } else if (verb == "hang") {
      for (;;) pause();
    } else if (verb == "signal") {
      raise(std::stoi(arg));
    } else if (verb == "exit") {
      return std::stoi(arg);
    }
  }
  return 0;
}
