// Which command requests of a page the grants let through. The grants are compiled into the
// program; the check decides by them alone, from the command's key, the labels of the requesting
// window and web view, and where the page's content came from. It lives beside the permissions it
// checks. No page on this desktop has a path to send a command, so nothing asks it yet: it is kept
// so that such a path, once added, has its check ready.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace bx {

// A JSON value kept as its serialized text: the check carries scope values along but never
// interprets them, so there is nothing to gain from holding them parsed.
using JsonText = std::string;

// A pattern over a whole text in which "*" stands for any run of characters, the empty run
// included, and every other character stands for itself. Without "*" the pattern matches exactly
// its own text.
class WildcardPattern {
 public:
  // Fails only on the empty text, which could match nothing but the empty label.
  static Result<WildcardPattern> compile(std::string_view text);

  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  explicit WildcardPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Window and web-view labels are matched as they are, byte for byte.
class LabelPattern {
 public:
  static Result<LabelPattern> compile(std::string_view text);
  bool matches(std::string_view label) const { return pattern_.matches(label); }
  const std::string& text() const { return pattern_.text(); }

 private:
  explicit LabelPattern(WildcardPattern p) : pattern_(std::move(p)) {}
  WildcardPattern pattern_;
};

// Matched against the page's address as the platform serializes it ("http://127.0.0.1:7400/").
class UrlPattern {
 public:
  static Result<UrlPattern> compile(std::string_view text);
  bool matches(std::string_view url) const { return pattern_.matches(url); }
  const std::string& text() const { return pattern_.text(); }

 private:
  explicit UrlPattern(WildcardPattern p) : pattern_(std::move(p)) {}
  WildcardPattern pattern_;
};

// Where a grant admits content from: the platform's own embedded assets, or addresses that a
// pattern matches.
struct LocalOrigin {};
struct RemoteOrigin {
  UrlPattern url;
};
using GrantOrigin = std::variant<LocalOrigin, RemoteOrigin>;

struct CommandGrant {
  GrantOrigin origin;
  std::vector<LabelPattern> window_patterns;
  std::vector<LabelPattern> webview_patterns;
  std::optional<uint64_t> scope;  // a key of PageCommandPermissions::command_scopes
};

struct ScopeValue {
  std::vector<JsonText> allow;
  std::vector<JsonText> deny;
};

// Keys are command keys, "plugin:" + plug-in + "|" + command, compared byte for byte.
using CommandGrants = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct PageCommandPermissions {
  CommandGrants allowed;
  CommandGrants denied;
  std::map<uint64_t, ScopeValue> command_scopes;
  ScopeValue global_scope;
  // Whether the application declared permissions for commands of its own; without that, no
  // command outside the plug-ins passes.
  bool app_permissions_declared = false;
};

// What the requesting page shows: content served from the embedded assets, or a remote page.
struct LocalContent {};
struct RemoteContent {
  std::string url;
};
using ContentOrigin = std::variant<LocalContent, RemoteContent>;

struct CommandRequest {
  std::string_view key;
  std::string_view window_label;
  std::string_view webview_label;
  ContentOrigin origin;
};

struct CommandVerdict {
  bool admitted = false;
  std::string reason;  // why the request was refused; empty when admitted
};

inline constexpr std::string_view PLUGIN_COMMAND_PREFIX = "plugin:";

// A grant counts for a request when its origin matches the content and either one of its web-view
// patterns matches the web view's label or one of its window patterns the window's label.
bool grant_counts(const CommandGrant& grant, const CommandRequest& request);

// A denied entry that counts refuses before anything else; a command outside the plug-ins is
// refused unless the application declared its own; otherwise one allowed grant that counts admits.
CommandVerdict check_command(const PageCommandPermissions& permissions,
                             const CommandRequest& request);

}  // namespace bx
