// Makes flock(2) fail with ENOLCK, as on a file system without a lock service (a home on NFS
// without one), for the files under the folder that BX_TEST_NO_LOCKS_UNDER names; every other call
// goes on to the C library. Test programs link it ahead of the C library, so that their own flock
// calls come here; without the variable it changes nothing.
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

bool under_the_folder(int fd) {
  const char* folder = ::getenv("BX_TEST_NO_LOCKS_UNDER");
  if (folder == nullptr || *folder == '\0') return false;
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path);
  const size_t len = ::strlen(folder);
  return n > 0 && static_cast<size_t>(n) > len && ::strncmp(path, folder, len) == 0 &&
         path[len] == '/';
}

}  // namespace

extern "C" int flock(int fd, int operation) {
  using Flock = int (*)(int, int);
  static const Flock next = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
  if (under_the_folder(fd)) {
    errno = ENOLCK;
    return -1;
  }
  return next(fd, operation);
}
