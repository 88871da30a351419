/*
 * Decides page-command requests by compiled grants. Each pattern compiles through WildcardPattern,
 * and the label and URL wrappers put their kind in front of its error text. grant_counts combines
 * origin matching with label matching. check_command applies the deny, plug-in and allow rules in
 * that order and returns the first reason to refuse.
 */
#include "context/command_check.h"

#include <algorithm>

namespace bx {

Result<WildcardPattern> WildcardPattern::compile(std::string_view text) {
  if (text.empty()) return error("empty pattern");
  return WildcardPattern(std::string(text));
}

// Greedy matching that, on a mismatch, lets the most recent "*" swallow one more character.
// Only the latest star ever needs to be revisited, so the work stays within pattern × text even
// for patterns with many stars.
bool WildcardPattern::matches(std::string_view text) const {
  std::string_view pattern = text_;
  size_t p = 0;
  size_t t = 0;
  size_t star = std::string_view::npos;  // position of the latest "*" in pattern
  size_t resume = 0;                     // where the text picks up after that star
  // For example, pattern "a*c" against "abbc": "a" matches and the star records resume=1. Then "c"
  // fails against "b" twice, and each failure moves resume on by one. At t=3, "c" matches and p
  // reaches 3, which is the pattern's length.
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Back to just after the star, which now takes one more character of the text.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left at the pattern's end match the empty rest, so "ab*" matches "ab". Any other pattern
  // character left over means the text ran out first.
  return p == pattern.size();
}

Result<LabelPattern> LabelPattern::compile(std::string_view text) {
  auto p = WildcardPattern::compile(text);
  if (!p) return error("invalid label pattern: " + p.error().text);
  return LabelPattern(std::move(p).value());
}

Result<UrlPattern> UrlPattern::compile(std::string_view text) {
  auto p = WildcardPattern::compile(text);
  if (!p) return error("invalid URL pattern: " + p.error().text);
  return UrlPattern(std::move(p).value());
}

namespace {

bool origin_matches(const GrantOrigin& grant, const ContentOrigin& content) {
  // A local grant admits only content from the embedded assets, whatever the labels.
  if (std::holds_alternative<LocalOrigin>(grant)) {
    return std::holds_alternative<LocalContent>(content);
  }
  // A grant that is not local holds a RemoteOrigin. It admits only remote content whose whole URL
  // its pattern matches.
  const auto* remote = std::get_if<RemoteContent>(&content);
  return remote != nullptr && std::get<RemoteOrigin>(grant).url.matches(remote->url);
}

bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [label](const LabelPattern& p) { return p.matches(label); });
}

bool any_counts(const std::vector<CommandGrant>& grants, const CommandRequest& request) {
  return std::any_of(grants.begin(), grants.end(),
                     [&request](const CommandGrant& g) { return grant_counts(g, request); });
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

bool grant_counts(const CommandGrant& grant, const CommandRequest& request) {
  if (!origin_matches(grant.origin, request.origin)) return false;
  // A grant with no window or web-view patterns never counts, even when its origin matches.
  return any_matches(grant.webview_patterns, request.webview_label) ||
         any_matches(grant.window_patterns, request.window_label);
}

CommandVerdict check_command(const PageCommandPermissions& permissions,
                             const CommandRequest& request) {
  // Denials are checked first, so a counting denial wins over any allowed grant for the same key.
  auto denied = permissions.denied.find(request.key);
  if (denied != permissions.denied.end() && any_counts(denied->second, request)) {
    return {false, "command " + quoted(request.key) + " is denied"};
  }
  // The prefix test is byte for byte, so "Plugin:x" counts as an application command.
  const bool plugin_command = request.key.starts_with(PLUGIN_COMMAND_PREFIX);
  if (!plugin_command && !permissions.app_permissions_declared) {
    return {false,
            "command " + quoted(request.key) +
                " is not a plug-in command and the application serves no command of its own"};
  }
  auto allowed = permissions.allowed.find(request.key);
  // A key with no allowed entry is refused, plug-in commands included.
  if (allowed == permissions.allowed.end()) {
    return {false, "command " + quoted(request.key) + " is not allowed"};
  }
  if (!any_counts(allowed->second, request)) {
    return {false, "command " + quoted(request.key) + " is not allowed for window " +
                       quoted(request.window_label) + ", web view " +
                       quoted(request.webview_label) + " and this content"};
  }
  // Admitted with an empty reason.
  return {true, ""};
}

}  // namespace bx
