// The catalogue of command permissions that a page could be granted, module by module: for each
// module the permissions that allow or deny one of its commands, and its default set. It is
// compiled in, built once while the application context is assembled, and only read afterwards,
// to fill the page's grants; no page has a command path on this desktop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/command_check.h"
#include "platform/result.h"

namespace bx {

enum class TargetPlatform { kLinux, kMacos, kWindows, kAndroid, kIos };

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<JsonText>> scope_allow;
  std::optional<std::vector<JsonText>> scope_deny;
  std::optional<std::vector<TargetPlatform>> target_platforms;
  std::optional<uint64_t> permission_version;  // never zero when present
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Permission identifiers of the same manifest, or references "manifest:identifier" to entries
  // of another manifest; kept in the order declared.
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission, std::less<>> permissions;
  std::map<std::string, PermissionSet, std::less<>> permission_sets;
  std::optional<JsonText> global_scope_schema;
};

// Keyed by manifest key ("core:window", "dialog"); std::string orders its keys byte by byte.
using PermissionCatalogue = std::map<std::string, PermissionManifest, std::less<>>;

PermissionCatalogue build_permission_catalogue();

// A set member resolved to the manifest it lives in: "core:path:default" names "default" of
// "core:path"; a member without a colon names an entry of the set's own manifest.
struct MemberRef {
  std::string_view manifest;
  std::string_view identifier;
};
MemberRef resolve_member(std::string_view own_manifest, std::string_view member);

// "plugin:" + the manifest key without a leading "core:" + "|" + the command.
std::string command_key(std::string_view manifest, std::string_view command);

// The command keys that a set grants and refuses, each once, in the order first met.
struct SetExpansion {
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};

// Expands the set `identifier` of `manifest` (its default set or one of its permission_sets),
// following members that name sets in turn. Fails on a member that names nothing and on a set
// that contains itself.
Result<SetExpansion> expand_permission_set(const PermissionCatalogue& catalogue,
                                           std::string_view manifest, std::string_view identifier);

}  // namespace bx
