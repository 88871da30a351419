/*
 * Reads the updater plug-in's JSON settings into UpdaterSettings. init_updater_plugin first checks
 * that the value is an object, then reads the endpoints, then the public key. Each endpoint must
 * be a text that parses as an https URL. The key text is decoded from base64 into a minisign
 * public-key file, and its key line is split into the key id and the Ed25519 key. The first
 * failing check ends the read with an error that begins "invalid updater settings:".
 */
#include "platform/plugins/updater.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/base64.h"
#include "platform/url.h"

namespace bx {
namespace {

// This is the length of each line of the key file without its line feed. With the line feeds, the
// decoded file is 2 × 57 = 114 bytes.
constexpr size_t kKeyFileLine = 56;
constexpr std::string_view kCommentStart = "untrusted comment: ";
// A minisign public key: the algorithm tag "Ed", the key id, the Ed25519 key.
constexpr size_t kKeyBytes = 2 + 8 + 32;

ErrorText refused(const std::string& why) { return error("invalid updater settings: " + why); }

Result<std::vector<std::string>> read_endpoints(const nlohmann::json& settings) {
  auto it = settings.find("endpoints");
  if (it == settings.end()) return refused("\"endpoints\" is missing");
  if (!it->is_array()) return refused("\"endpoints\" is not a list");
  if (it->empty()) return refused("\"endpoints\" is empty");
  std::vector<std::string> out;
  for (const nlohmann::json& entry : *it) {
    // The first bad entry refuses the whole setting, so no partial list is returned.
    if (!entry.is_string()) return refused("an endpoint is not a text: " + entry.dump());
    const std::string& text = entry.get_ref<const std::string&>();
    auto url = parse_url(text);
    if (!url) return refused("the endpoint \"" + text + "\" is not a URL: " + url.error().text);
    if (url->scheme != "https") {
      return refused("the endpoint \"" + text + "\" does not use https");
    }
    out.push_back(text);
  }
  return out;
}

Status read_key(std::string_view pubkey, UpdaterSettings& out) {
  auto file = base64_decode(pubkey);
  if (!file) return refused("\"pubkey\" is not base64: " + file.error().text);
  const std::string& f = *file;
  // Exactly two lines: the comment, then the key, each a fixed length and ending in a line feed.
  const size_t line = kKeyFileLine + 1;
  // The line feeds must sit at offsets 56 and 113. The count of exactly two rules out another line
  // feed inside either line, such as one in the comment.
  if (f.size() != 2 * line || f[kKeyFileLine] != '\n' || f[line + kKeyFileLine] != '\n' ||
      std::count(f.begin(), f.end(), '\n') != 2) {
    return refused("\"pubkey\" is not a minisign public-key file of two 56-character lines");
  }
  std::string_view comment(f.data(), kKeyFileLine);
  std::string_view key_line(f.data() + line, kKeyFileLine);
  if (!comment.starts_with(kCommentStart)) {
    return refused("\"pubkey\" does not start with an untrusted comment");
  }
  auto key = base64_decode(key_line);
  if (!key) return refused("the key line of \"pubkey\" is not base64: " + key.error().text);
  if (key->size() != kKeyBytes) return refused("the key in \"pubkey\" has the wrong length");
  if (!key->starts_with("Ed")) return refused("the key in \"pubkey\" is not an Ed25519 key");
  // The decoded key holds the tag in bytes 0–1, the key id in bytes 2–9 and the public key in
  // bytes 10–41. Each part is copied byte for byte, with no reordering.
  std::copy_n(key->begin() + 2, out.key_id.size(), out.key_id.begin());
  std::copy_n(key->begin() + 2 + out.key_id.size(), out.public_key.size(), out.public_key.begin());
  return {};
}

}  // namespace

Result<UpdaterSettings> init_updater_plugin(const nlohmann::json* settings) {
  if (settings == nullptr || settings->is_null()) return refused("the settings are missing");
  if (!settings->is_object()) return refused("the settings are not an object");

  UpdaterSettings out;
  auto endpoints = read_endpoints(*settings);
  if (!endpoints) return endpoints.error();
  out.endpoints = std::move(endpoints.value());

  auto pubkey = settings->find("pubkey");
  if (pubkey == settings->end()) return refused("\"pubkey\" is missing");
  if (!pubkey->is_string()) return refused("\"pubkey\" is not a text");
  out.pubkey = pubkey->get<std::string>();
  // read_key writes key_id and public_key straight into out. On failure, out is dropped with them.
  if (Status key = read_key(out.pubkey, out); !key) return key.error();
  return out;
}

}  // namespace bx
