// brelnovax-frp: the desktop shell on the Qt desktop.
#include "platform/qt/qt_platform.h"
#include "shell/entry.h"

int main(int argc, char** argv) {
  static int arg_count = argc;
  bx::run_shell([argv] { return bx::qt::make_platform(arg_count, argv); });
}
