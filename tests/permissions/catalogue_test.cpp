// The permission catalogue: its manifests, the permissions that follow from each command, the
// order in which keys iterate, the default sets and what they expand to.
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "context/permissions.h"

namespace bx {
namespace {

// Built on the first call and kept in a function-local static, so every test below reads the same
// catalogue instead of building its own.
const PermissionCatalogue& catalogue() {
  static const PermissionCatalogue c = build_permission_catalogue();
  return c;
}

// Collects keys in the map's own iteration order, so comparing the result with an expected vector
// checks the order as well as the contents; it serves both the catalogue and a manifest's
// permission map.
template <class Map>
std::vector<std::string> keys_of(const Map& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

// The commands a manifest's permissions name, each once.
std::set<std::string> commands_of(const PermissionManifest& m) {
  // A set keeps each command once, even though an allow permission and a deny permission both name
  // it; autostart's six permissions therefore give three commands.
  std::set<std::string> commands;
  for (const auto& [id, p] : m.permissions) {
    commands.insert(p.commands_allow.begin(), p.commands_allow.end());
    commands.insert(p.commands_deny.begin(), p.commands_deny.end());
  }
  return commands;
}

// Each row holds a manifest's key, its distinct commands, its permissions and the members of its
// default set, listed in the order the catalogue must iterate.
TEST(PermissionCatalogue, ManifestsInByteOrderWithTheirSizes) {
  struct Row {
    std::string_view key;
    size_t commands;
    size_t permissions;
    size_t default_members;
  };
  // Most manifests have twice as many permissions as commands, an allow and a deny for each.
  // "core" has neither and only a default set, and "dialog" has 3 commands but 10 permissions, the
  // 6 usual ones plus 4 box permissions.
  const Row rows[] = {
      {"autostart", 3, 6, 3},       {"core", 0, 0, 9},
      {"core:app", 15, 30, 8},      {"core:event", 4, 8, 4},
      {"core:image", 5, 10, 5},     {"core:menu", 22, 44, 22},
      {"core:path", 8, 16, 8},      {"core:resources", 1, 2, 1},
      {"core:tray", 12, 24, 12},    {"core:webview", 18, 36, 4},
      {"core:window", 78, 156, 28}, {"dialog", 3, 10, 3},
      {"process", 2, 4, 2},         {"updater", 4, 8, 4},
  };
  std::vector<std::string> expected_keys;
  for (const Row& row : rows) expected_keys.emplace_back(row.key);
  // This assertion stops the test before the loop if any row's key is absent, because the loop
  // dereferences find() without checking for end.
  ASSERT_EQ(keys_of(catalogue()), expected_keys);

  size_t commands = 0, permissions = 0, allows = 0, denies = 0, members = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    const PermissionManifest& m = catalogue().find(row.key)->second;
    EXPECT_EQ(commands_of(m).size(), row.commands);
    EXPECT_EQ(m.permissions.size(), row.permissions);
    ASSERT_TRUE(m.default_set.has_value());
    EXPECT_EQ(m.default_set->members.size(), row.default_members);
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");
    EXPECT_TRUE(m.permission_sets.empty());
    EXPECT_FALSE(m.global_scope_schema.has_value());
    commands += commands_of(m).size();
    permissions += m.permissions.size();
    members += m.default_set->members.size();
    // Any identifier without the "allow-" prefix is counted as a deny; the naming test checks that
    // no third prefix occurs.
    for (const auto& [id, p] : m.permissions) (id.starts_with("allow-") ? allows : denies)++;
  }
  // These are the column sums of the rows: for example 3+15+4+5+22+8+1+12+18+78+3+2+4 = 175
  // commands, and 354 permissions split evenly into 177 allows and 177 denies.
  EXPECT_EQ(commands, 175u);
  EXPECT_EQ(permissions, 354u);
  EXPECT_EQ(allows, 177u);
  EXPECT_EQ(denies, 177u);
  EXPECT_EQ(members, 113u);
}

// Every permission is one command's allow or deny, named after it, and carries nothing else; every
// command has both. The dialog's four box permissions are the only ones named after no command.
TEST(PermissionCatalogue, PermissionsFollowTheNamingRule) {
  const std::set<std::string> box_permissions = {"allow-ask", "allow-confirm", "deny-ask",
                                                 "deny-confirm"};
  for (const auto& [key, m] : catalogue()) {
    for (const auto& [id, p] : m.permissions) {
      SCOPED_TRACE(key + " " + id);
      EXPECT_EQ(p.identifier, id);
      EXPECT_FALSE(p.description.has_value());
      EXPECT_FALSE(p.scope_allow.has_value());
      EXPECT_FALSE(p.scope_deny.has_value());
      EXPECT_FALSE(p.target_platforms.has_value());
      EXPECT_FALSE(p.permission_version.has_value());
      const bool allow = id.starts_with("allow-");
      ASSERT_TRUE(allow || id.starts_with("deny-"));
      // The prefix picks which list must name exactly one command; the other list must stay empty.
      const auto& named = allow ? p.commands_allow : p.commands_deny;
      const auto& other = allow ? p.commands_deny : p.commands_allow;
      ASSERT_EQ(named.size(), 1u);
      EXPECT_TRUE(other.empty());
      // The box permissions name "message", so their identifiers cannot be derived from the
      // command they name.
      if (key == "dialog" && box_permissions.contains(id)) continue;
      std::string suffix = named[0];
      // Command names use underscores and identifiers use hyphens, so platform_version must become
      // allow-platform-version.
      for (char& c : suffix) c = c == '_' ? '-' : c;
      EXPECT_EQ(id, (allow ? "allow-" : "deny-") + suffix);
    }
    // This is the converse check: each command named anywhere in the manifest must have both its
    // allow and its deny permission.
    for (const std::string& command : commands_of(m)) {
      std::string suffix = command;
      for (char& c : suffix) c = c == '_' ? '-' : c;
      EXPECT_TRUE(m.permissions.contains("allow-" + suffix)) << key << " " << command;
      EXPECT_TRUE(m.permissions.contains("deny-" + suffix)) << key << " " << command;
    }
  }
}

TEST(PermissionCatalogue, DialogBoxPermissionsStandForMessage) {
  const PermissionManifest& dialog = catalogue().at("dialog");
  EXPECT_EQ(keys_of(dialog.permissions),
            (std::vector<std::string>{"allow-ask", "allow-confirm", "allow-message", "allow-open",
                                      "allow-save", "deny-ask", "deny-confirm", "deny-message",
                                      "deny-open", "deny-save"}));
  // The box permissions add no command of their own, so only three remain.
  EXPECT_EQ(commands_of(dialog), (std::set<std::string>{"message", "open", "save"}));
  struct Row {
    std::string_view id;
    std::vector<std::string> allow, deny;
  };
  const Row rows[] = {
      {"allow-ask", {"message"}, {}},     {"allow-confirm", {"message"}, {}},
      {"allow-message", {"message"}, {}}, {"deny-ask", {}, {"message"}},
      {"deny-confirm", {}, {"message"}},  {"deny-message", {}, {"message"}},
  };
  for (const Row& row : rows) {
    const Permission& p = dialog.permissions.find(row.id)->second;
    EXPECT_EQ(p.commands_allow, row.allow) << row.id;
    EXPECT_EQ(p.commands_deny, row.deny) << row.id;
  }
}

// Keys iterate byte by byte: "-" and ":" sort before every letter and a prefix comes first.
TEST(PermissionCatalogue, KeysIterateInByteOrder) {
  // An empty manifest makes the row compare the catalogue's own keys rather than a manifest's
  // permission identifiers.
  struct Row {
    std::string_view manifest;  // empty: among the manifests
    std::string_view earlier, later;
  };
  // "allow-set-icon" is a prefix, so it comes first. In "allow-set-as-window-menu" against
  // "allow-set-as-windows-menu-for-nsapp", the first difference is "-" against "s", and the "-"
  // sorts first.
  const Row rows[] = {
      {"core:tray", "allow-set-icon", "allow-set-icon-as-template"},
      {"core:tray", "allow-set-icon-as-template", "allow-set-icon-with-as-template"},
      {"core:tray", "allow-set-icon-with-as-template", "allow-set-menu"},
      {"core:menu", "allow-remove", "allow-remove-at"},
      {"core:menu", "allow-set-as-window-menu", "allow-set-as-windows-menu-for-nsapp"},
      {"core:app", "allow-name", "allow-platform-version"},
      {"core:app", "allow-version", "deny-app-hide"},
      {"", "core", "core:app"},
      {"", "core:window", "dialog"},
      {"", "autostart", "core"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> keys =
        row.manifest.empty() ? keys_of(catalogue())
                             : keys_of(catalogue().at(std::string(row.manifest)).permissions);
    auto earlier = std::find(keys.begin(), keys.end(), row.earlier);
    auto later = std::find(keys.begin(), keys.end(), row.later);
    ASSERT_NE(earlier, keys.end()) << row.earlier;
    ASSERT_NE(later, keys.end()) << row.later;
    // Requiring later to be the very next key proves the two are adjacent, not merely in order.
    EXPECT_EQ(std::next(earlier), later)
        << row.manifest << ": " << row.earlier << " then " << row.later;
  }
  // Since "a" sorts before "d", every allow- identifier must come before the first deny-
  // identifier in each manifest.
  for (const auto& [key, m] : catalogue()) {
    bool seen_deny = false;
    for (const auto& [id, p] : m.permissions) {
      if (id.starts_with("deny-")) seen_deny = true;
      EXPECT_FALSE(seen_deny && id.starts_with("allow-")) << key << " " << id;
    }
  }
}

// Members keep the order in which they were declared, not byte order: updater lists
// allow-download-and-install last and dialog lists save before open.
TEST(PermissionCatalogue, DefaultSetsKeepTheirDeclaredOrder) {
  struct Row {
    std::string_view manifest;
    std::vector<std::string> members;
  };
  const Row rows[] = {
      {"core",
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
        "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
        "core:tray:default"}},
      {"updater", {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
      {"dialog", {"allow-message", "allow-save", "allow-open"}},
      {"core:app",
       {"allow-version", "allow-name", "allow-platform-version", "allow-identifier",
        "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
        "allow-supports-multiple-windows"}},
      {"core:path",
       {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
        "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(catalogue().at(std::string(row.manifest)).default_set->members, row.members)
        << row.manifest;
  }
  // Only the ends of core:window's 28 members are checked.
  const auto& window = catalogue().at("core:window").default_set->members;
  EXPECT_EQ(window.front(), "allow-get-all-windows");
  EXPECT_EQ(window.back(), "allow-internal-toggle-maximize");
}

// Outside "core" a member names an allow permission of its own manifest; in "core" it names a
// default set of a core module.
TEST(PermissionCatalogue, EveryDefaultMemberResolves) {
  for (const auto& [key, m] : catalogue()) {
    for (const std::string& member : m.default_set->members) {
      SCOPED_TRACE(key + " " + member);
      MemberRef ref = resolve_member(key, member);
      auto target = catalogue().find(ref.manifest);
      // This is asserted first because target is dereferenced in both branches.
      ASSERT_NE(target, catalogue().end());
      if (key == "core") {
        EXPECT_TRUE(ref.manifest.starts_with("core:"));
        EXPECT_EQ(ref.identifier, "default");
        EXPECT_TRUE(target->second.default_set.has_value());
      } else {
        EXPECT_EQ(ref.manifest, key);
        EXPECT_TRUE(member.starts_with("allow-"));
        EXPECT_TRUE(target->second.permissions.contains(member));
      }
    }
  }
}

TEST(PermissionNames, MembersAndCommandKeys) {
  struct MemberRow {
    std::string_view own, member, manifest, identifier;
  };
  // As the rows show, a member carrying a manifest prefix resolves to the text before its last
  // colon. A member without one stays in the owning manifest.
  const MemberRow members[] = {
      {"core", "core:path:default", "core:path", "default"},
      {"dialog", "allow-open", "dialog", "allow-open"},
      {"", "core:default", "core", "default"},
      {"", "updater:default", "updater", "default"},
  };
  for (const MemberRow& row : members) {
    MemberRef ref = resolve_member(row.own, row.member);
    EXPECT_EQ(ref.manifest, row.manifest) << row.member;
    EXPECT_EQ(ref.identifier, row.identifier) << row.member;
  }
  struct KeyRow {
    std::string_view manifest, command, key;
  };
  // The key is "plugin:", then the manifest with a leading "core:" dropped, then "|" and the
  // command.
  const KeyRow keys[] = {
      {"core:window", "title", "plugin:window|title"},
      {"dialog", "open", "plugin:dialog|open"},
      {"core:app", "platform_version", "plugin:app|platform_version"},
      {"core", "x", "plugin:core|x"},        // "core" itself has no colon to drop
      {"score:x", "y", "plugin:score:x|y"},  // only a leading "core:" goes
  };
  for (const KeyRow& row : keys) EXPECT_EQ(command_key(row.manifest, row.command), row.key);
}

// A failed expansion returns an empty set, so the caller's size check fails instead of reading an
// error result. Comparing the set's size with the vector's size catches any key listed twice.
std::set<std::string> expand_allowed(std::string_view manifest) {
  auto e = expand_permission_set(catalogue(), manifest, "default");
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().text);
  if (!e.ok()) return {};
  EXPECT_TRUE(e->denied.empty()) << manifest;
  std::set<std::string> keys(e->allowed.begin(), e->allowed.end());
  EXPECT_EQ(keys.size(), e->allowed.size()) << manifest << ": a key listed twice";
  return keys;
}

TEST(PermissionSetExpansion, DefaultSetsGrantOnlyTheirMembers) {
  struct Row {
    std::string_view manifest;
    size_t keys;
  };
  // The 92 keys of "core" are the sum of its modules' default sets: 8+4+5+22+8+1+12+4+28.
  const Row rows[] = {
      {"core", 92},        {"core:app", 8},     {"core:event", 4},     {"core:image", 5},
      {"core:menu", 22},   {"core:path", 8},    {"core:resources", 1}, {"core:tray", 12},
      {"core:webview", 4}, {"core:window", 28}, {"autostart", 3},      {"dialog", 3},
      {"process", 2},      {"updater", 4},
  };
  for (const Row& row : rows)
    EXPECT_EQ(expand_allowed(row.manifest).size(), row.keys) << row.manifest;

  // The box permissions are not in the dialog's default set, so they add nothing.
  EXPECT_EQ(
      expand_allowed("dialog"),
      (std::set<std::string>{"plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save"}));
  EXPECT_EQ(expand_allowed("core:webview"),
            (std::set<std::string>{
                "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools",
                "plugin:webview|webview_position", "plugin:webview|webview_size"}));
}

// A small hand-made catalogue shows how broken sets are reported, and that deny members and
// nested sets are followed.
TEST(PermissionSetExpansion, FollowsNestedSetsAndReportsBrokenOnes) {
  // Returns a pair so that the permission can be inserted straight into a manifest's permission
  // map under its identifier.
  auto permission = [](std::string id, std::vector<std::string> allow,
                       std::vector<std::string> deny) {
    Permission p;
    p.identifier = id;
    p.commands_allow = std::move(allow);
    p.commands_deny = std::move(deny);
    return std::pair{id, p};
  };
  auto set = [](std::string id, std::vector<std::string> members) {
    return PermissionSet{std::move(id), "", std::move(members)};
  };
  PermissionCatalogue c;
  c["core:a"].permissions.insert(permission("allow-x", {"x"}, {}));
  c["core:a"].permissions.insert(permission("deny-y", {}, {"y"}));
  // The default set reaches allow-x twice, directly and through the nested "extra" set, yet the
  // expected allowed list holds plugin:a|x only once.
  c["core:a"].default_set = set("default", {"allow-x", "deny-y", "extra"});
  c["core:a"].permission_sets.emplace("extra", set("extra", {"allow-x"}));
  // "top" reaches across to core:a's default set, and the keys it yields drop the "core:" prefix,
  // giving plugin:a|x.
  c["top"].default_set = set("default", {"core:a:default"});
  // "loop" names its own default set, and "ring" reaches it again through its "inner" set; both
  // are cycles that the expansion must report rather than follow forever.
  c["loop"].default_set = set("default", {"loop:default"});
  c["ring"].default_set = set("default", {"inner"});
  c["ring"].permission_sets.emplace("inner", set("inner", {"ring:default"}));
  // "missing" names a permission its manifest lacks, and "elsewhere" names a manifest the
  // catalogue lacks.
  c["missing"].default_set = set("default", {"allow-nothing"});
  c["elsewhere"].default_set = set("default", {"nowhere:default"});

  auto top = expand_permission_set(c, "top", "default");
  ASSERT_TRUE(top.ok()) << top.error().text;
  EXPECT_EQ(top->allowed, std::vector<std::string>{"plugin:a|x"});
  EXPECT_EQ(top->denied, std::vector<std::string>{"plugin:a|y"});

  // "absent" is no key of the catalogue at all.
  const std::string_view broken[] = {"loop", "ring", "missing", "elsewhere", "absent"};
  for (std::string_view manifest : broken) {
    EXPECT_FALSE(expand_permission_set(c, manifest, "default").ok()) << manifest;
  }
  // Asking for a set identifier that the manifest does not hold fails as well.
  EXPECT_FALSE(expand_permission_set(c, "core:a", "nonexistent").ok());
}

}  // namespace
}  // namespace bx
