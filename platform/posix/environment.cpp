#include "platform/posix/environment.h"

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
    if (entry.size() > name.size() && entry[name.size()] == '=' &&
        entry.substr(0, name.size()) == name) {
      return std::string(entry.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

}  // namespace bx::posix
