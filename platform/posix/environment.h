// The environment the process was started with. Libraries (the graphics stack among them) add
// variables while the program runs, and reading the environment while another thread changes it
// is a race: children and the shell's own look-ups use the copy taken at the start instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bx::posix {

// Keeps a copy of the environment as it is now. Called first thing in the process, before any
// other thread runs; a later call keeps the first copy.
void freeze_environment();

// The copy, as the null-terminated list that exec takes; the live environment while no copy was
// taken (in tests of single pieces).
char* const* started_environment();

// The value of name in that same environment; none when it is not set.
std::optional<std::string> started_environment_value(std::string_view name);

// Takes out of the live environment what the base-directory rules say to ignore: a relative
// XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_STATE_HOME, XDG_CACHE_HOME or XDG_RUNTIME_DIR, and the
// relative entries of XDG_DATA_DIRS and XDG_CONFIG_DIRS (the variable goes when none is left).
// Libraries read the live environment and would make folders below the working directory from
// such a value. The started environment keeps them all. Called before other threads run.
void drop_relative_base_directories();

}  // namespace bx::posix
