// What tests do with files: a temporary folder of their own, and whole files read and written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bx::test {

// A new private folder under the system's temporary folder, "<prefix>-XXXXXX", removed with all it
// holds when the object goes; folders a test made unreadable or unwritable inside it go as well.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "bx-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// What another user of the machine makes first in a shared folder, under a name this program might
// want: as root, a private folder of the account "nobody"; otherwise a file of this user, which
// stands in for it. Fails (false) when it cannot be made.
bool take_name_as_another_account(const std::filesystem::path& name);

// The file's bytes; empty when it cannot be read (it is missing, say).
std::string read_file(const std::filesystem::path& path);
// Replaces the file's bytes with text, creating it when it is missing.
void write_file(const std::filesystem::path& path, std::string_view text);
// The lines of text without their line feeds; a last line without one counts, an empty text has
// none.
std::vector<std::string> split_lines(const std::string& text);

}  // namespace bx::test
