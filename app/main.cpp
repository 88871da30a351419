// brelnovax-frp: the desktop shell on the Qt desktop.
#include "platform/posix/fatal.h"
#include "platform/posix/process.h"
#include "platform/qt/qt_platform.h"
#include "shell/entry.h"

namespace {

// The web engine raises the soft limit on open files to 8192 (or the hard limit, if lower) by
// itself, but only once it runs: it opens its first descriptors before that, and with a low soft
// limit it dies there (at 32 a segmentation fault, at 64 a fatal error of GLib), leaving the
// plug-ins' socket and lock behind. The program raises the limit first, to the engine's figure.
constexpr rlim_t kWebEngineOpenFiles = 8192;
// Below this hard limit the web engine cannot be relied on. The whole program holds about 80
// descriptors once the panel is shown (77 to 79 measured on a private X display), and with a
// limit of 72 it never showed the panel; the figure leaves three times that room for the
// connections and cache files of a busier panel, and every usual hard limit (4096 and up) is far
// above it.
constexpr rlim_t kWebEngineMinimumOpenFiles = 256;

}  // namespace

int main(int argc, char** argv) {
  static int arg_count = argc;
  bx::run_shell([argv] {
    // Before the plug-ins and the display are touched, so that a refusal leaves nothing behind.
    if (bx::Status raised =
            bx::posix::raise_open_file_limit(kWebEngineOpenFiles, kWebEngineMinimumOpenFiles);
        !raised) {
      bx::fatal("the web engine cannot run: " + raised.error().text);
    }
    return bx::qt::make_platform(arg_count, argv);
  });
}
