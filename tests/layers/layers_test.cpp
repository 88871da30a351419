// The include-layering check, run as a process the way the format check runs it: on small trees
// made for each case, and on the project's own sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

// A tree of source files in a temporary folder.
class TempTree {
 public:
  const fs::path& path() const { return dir_.path(); }
  void write(const std::string& file, const std::string& text) const {
    fs::create_directories((path() / file).parent_path());
    bx::test::write_file(path() / file, text);
  }

 private:
  bx::test::TempDir dir_{"bx-layers"};
};

struct CheckRun {
  int status = -1;
  std::string output;
};

CheckRun run_check(const fs::path& root) {
  bx::test::Command command;
  command.argv = {"bash", BX_CHECK_LAYERS, root.string()};
  command.err = bx::test::Stream::like_output();
  bx::test::RunResult run = bx::test::run(command);
  return {run.exit_code(), run.output};
}

// Files that every layer may hold: each includes only its own layer and the ones before it.
const std::vector<std::pair<std::string, std::string>> kOneWayTree = {
    {"platform/app.h", "#include <string>\n#include \"platform/result.h\"\n"},
    {"platform/qt/qt_app.cpp", "#include <QApplication>\n#include \"platform/app.h\"\n"},
    {"context/config.h", "#include \"context/identity.h\"\n#include \"platform/app.h\"\n"},
    {"supervisor/page.cpp", "#include \"context/config.h\"\n#include \"platform/url.h\"\n"},
    {"shell/setup.cpp", "#include \"supervisor/page.h\"\n#include \"context/icons.h\"\n"},
    {"app/main.cpp", "#include \"platform/qt/qt_platform.h\"\n#include \"shell/entry.h\"\n"},
    // Paths that climb with ../ or start at ./ are taken from the including file's folder; they
    // stay in its own layer or reach an earlier one.
    {"supervisor/launch.cpp",
     "#include \"./launch.h\"\n#include \"../context/config.h\"\n"
     "#include \"../platform/posix/../app.h\"\n"},
    {"shell/plugins/entry.cpp", "#include \"../setup.h\"\n#include \"../../supervisor/page.h\"\n"},
    {"platform/qt/tray.cpp",
     "#include <QSystemTrayIcon>\n#include \"../app.h\"\n#include \"./tray.h\"\n"},
    // A name found next to the including file is that file, even where the same name from the top
    // of the tree would be a later layer's.
    {"supervisor/shell/format.h", "#include <string>\n"},
    {"supervisor/run.cpp", "#include \"shell/format.h\"\n"},
    // The Qt backend includes its own headers, found from the top of the tree or next to the file.
    {"platform/qt/web_view.cpp",
     "#include \"platform/qt/web_view.h\"\n#include \"qt_app.h\"\n#include <platform/qt/tray.h>\n"},
    {"platform/qt/qt_app.h", "#include <QApplication>\n"},
    // Tests and benchmarks reach every layer, the Qt backend included.
    {"tests/shell/t.cpp", "#include \"shell/entry.h\"\n#include <QString>\n"},
    {"tests/gui/main_thread_test.cpp", "#include \"platform/qt/main_thread.h\"\n"},
    {"bench/desktop.cpp", "#include \"platform/qt/qt_app.h\"\n#include \"shell/entry.h\"\n"},
    // Outside the layers, the other layers are free to include; and a build folder's generated
    // sources include the Qt backend for it.
    {"examples/demo.cpp", "#include \"platform/posix/fd.h\"\n#include \"examples/server.h\"\n"},
    {"build/qt/platform/qt/bx_qt_autogen/mocs.cpp", "#include \"platform/qt/tray.h\"\n"},
    {"out/CMakeCache.txt", "CMAKE_PROJECT_NAME:STATIC=brelnovax-frp\n"},
    {"out/platform/qt/bx_qt_autogen/mocs.cpp", "#include \"platform/qt/tray.h\"\n"},
    // A mention outside an include line is no include.
    {"platform/builder.h", "// Filled by context/app_context.cpp; see shell/startup.cpp.\n"},
};

TEST(LayerCheck, PassesATreeWhoseIncludesRunOneWay) {
  TempTree tree;
  ASSERT_FALSE(tree.path().empty());
  for (const auto& [file, text] : kOneWayTree) tree.write(file, text);
  CheckRun run = run_check(tree.path());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "");
}

TEST(LayerCheck, FailsOnEveryIncludeAgainstTheLayers) {
  struct Case {
    const char* file;
    const char* line;
  };
  const Case cases[] = {
      {"platform/builder.h", "#include \"context/app_context.h\""},
      {"platform/qt/main.cpp", "#include \"shell/entry.h\""},
      {"platform/plugins/plugins.cpp", "#include \"context/identity.h\""},
      {"platform/headless/headless_app.cpp", "#include \"supervisor/output.h\""},
      {"platform/posix/fs.h", "#include \"app/version.h\""},
      {"context/main_window.cpp", "#include \"supervisor/page.h\""},
      {"context/config.h", "#include \"shell/shell.h\""},
      {"supervisor/launch.cpp", "#include \"shell/shell.h\""},
      {"shell/entry.cpp", "#include \"app/options.h\""},
      // Spelled with spaces or angle brackets, it is the same include.
      {"platform/url.h", "  #  include <context/identity.h>"},
      // Climbing out of the folder into a later layer is the same include as well.
      {"supervisor/launch.cpp", "#include \"../shell/shell.h\""},
      {"platform/posix/fs.h", "#include \"../../context/config.h\""},
      {"context/config.h", "#include \"./../supervisor/page.h\""},
      {"shell/entry.cpp", "#include \"../shell/../app/options.h\""},
      {"shell/plugins/entry.cpp", "#include \"../../app/options.h\""},
      {"platform/qt/qt_app.cpp", "#include \"../../shell/entry.h\""},
      {"platform/headless/headless_app.cpp", "#include \"../qt/../../supervisor/output.h\""},
      // Qt belongs to its backend alone.
      {"platform/qt-like/paint.cpp", "#include <QPainter>"},
      {"platform/posix/qt/strings.h", "#include <QString>"},
      {"context/assets.h", "#include \"QtCore/QByteArray\""},
      {"context/icons.h", "#include <QImage>"},
      {"supervisor/output.cpp", "#include <QtCore/QString>"},
      {"shell/setup.cpp", "#include <QSystemTrayIcon>"},
      {"platform/headless/headless_app.h", "#include <QObject>"},
      // And so do the Qt backend's headers, which include Qt: the layers after the platform reach
      // them no more than its other parts, or a folder outside the layers.
      {"context/icons.cpp", "#include \"platform/qt/icon.h\""},
      {"supervisor/launch.cpp", "#include \"platform/qt/qt_app.h\""},
      {"shell/setup.cpp", "#include <platform/qt/qt_platform.h>"},
      {"platform/posix/process.cpp", "#include \"platform/qt/main_thread.h\""},
      {"platform/headless/headless_app.cpp", "#include \"../qt/qt_app.h\""},
      {"platform/plugins/plugins.cpp", "#include \"../../platform/qt/tray.h\""},
      {"platform/qt-like/paint.cpp", "#include \"platform/qt/web_view.h\""},
      {"examples/demo.cpp", "#include \"platform/qt/qt_app.h\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.line);
    TempTree tree;
    ASSERT_FALSE(tree.path().empty());
    for (const auto& [file, text] : kOneWayTree) tree.write(file, text);
    // The wrong include sits among good ones, in a file of the tree or a new one.
    tree.write(c.file,
               "#include <string>\n" + std::string(c.line) + "\n#include \"platform/app.h\"\n");
    CheckRun run = run_check(tree.path());
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find(std::string(c.file) + ":2:"), std::string::npos) << run.output;
  }
}

TEST(LayerCheck, TheProjectsOwnSourcesRunOneWay) {
  CheckRun run = run_check(BX_SOURCE_DIR);
  EXPECT_EQ(run.status, 0) << run.output;
}

}  // namespace
