/*
 * Keeps a copy of the environment as it stood when freeze_environment ran, for lookups and for
 * starting children, while the live environment may change later. Until the freeze,
 * started_environment returns the live environ. drop_relative_base_directories edits the live
 * environment, so its changes reach the frozen copy only when it runs before the freeze.
 */
#include "platform/posix/environment.h"

#include <stdlib.h>

#include <atomic>
#include <vector>

extern char** environ;

namespace bx::posix {
namespace {

struct FrozenEnvironment {
  std::vector<std::string> entries;
  std::vector<char*> pointers;  // into entries, then a null
};

// Set once and never freed: children may be started until the process ends.
std::atomic<FrozenEnvironment*> frozen{nullptr};

}  // namespace

void freeze_environment() {
  auto* copy = new FrozenEnvironment;
  for (char** e = environ; *e != nullptr; ++e) copy->entries.emplace_back(*e);
  for (auto& entry : copy->entries) copy->pointers.push_back(entry.data());
  copy->pointers.push_back(nullptr);
  FrozenEnvironment* none = nullptr;
  // Only the first call's copy is published. A later or concurrent call deletes its own copy, so
  // pointers already handed out stay valid.
  if (!frozen.compare_exchange_strong(none, copy, std::memory_order_acq_rel)) delete copy;
}

char* const* started_environment() {
  if (const FrozenEnvironment* env = frozen.load(std::memory_order_acquire)) {
    return env->pointers.data();
  }
  return environ;
}

std::optional<std::string> started_environment_value(std::string_view name) {
  for (char* const* e = started_environment(); *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The entry must be longer than the name, with '=' right after it. So the name "HOME" does not
    // match "HOMEX=…".
    if (entry.size() > name.size() && entry[name.size()] == '=' &&
        entry.substr(0, name.size()) == name) {
      return std::string(entry.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

void drop_relative_base_directories() {
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                           "XDG_RUNTIME_DIR"}) {
    const char* value = ::getenv(name);
    // Empty values are left set as they are.
    if (value != nullptr && value[0] != '\0' && value[0] != '/') ::unsetenv(name);
  }
  for (const char* name : {"XDG_DATA_DIRS", "XDG_CONFIG_DIRS"}) {
    const char* value = ::getenv(name);
    if (value == nullptr) continue;
    std::string_view list(value);
    std::string kept;
    bool dropped = false;
    for (;;) {
      const size_t colon = list.find(':');
      // For example, "/usr/share::rel:/opt" keeps "/usr/share:/opt". The empty entry and "rel"
      // both count as dropped.
      std::string_view entry = list.substr(0, colon);
      if (entry.starts_with('/')) {
        if (!kept.empty()) kept += ':';
        kept += entry;
      } else {
        dropped = true;
      }
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
    if (!dropped) continue;
    // When no entry was absolute, the variable is removed rather than set to an empty list.
    if (kept.empty()) {
      ::unsetenv(name);
    } else {
      ::setenv(name, kept.c_str(), 1);
    }
  }
}

}  // namespace bx::posix
