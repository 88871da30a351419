/*
 * Gives tests throwaway folders and whole-file access. TempDir makes a unique folder with mkdtemp
 * and removes it when destroyed; if the first removal fails, it first gives owner permissions back
 * to the folders inside. take_name_as_another_account takes a path before the code under test can:
 * as root with a closed folder owned by kNobody, otherwise with an empty file of this user. The
 * file helpers use binary streams, so bytes pass unchanged, and split_lines cuts text at line
 * feeds.
 */
#include "tests/support/files.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace bx::test {

namespace fs = std::filesystem;

bool take_name_as_another_account(const fs::path& name) {
  if (::geteuid() != 0) {
    write_file(name, "");
    return fs::is_regular_file(name);
  }
  constexpr uid_t kNobody = 65534;
  std::error_code ec;
  fs::create_directory(name, ec);
  fs::permissions(name, fs::perms::owner_all, fs::perm_options::replace, ec);
  return !ec && ::chown(name.c_str(), kNobody, kNobody) == 0;
}

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp rewrites the six X's in place, so pattern ends up holding the folder's real path.
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot make " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The usual case. remove_all reports failure with -1 and ec, and whatever it left needs
  // permissions restored before a second try.
  if (fs::remove_all(path_, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
  // A test that took permissions away inside (to see a write refused, say) gets them back here,
  // so that nothing is left for the next run.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::recursive_directory_iterator
           it(path_, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace bx::test
