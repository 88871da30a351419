// The compiled-in configuration and package details, the update endpoint and the form of the
// update key.
#include "context/config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base64.h"
#include "platform/posix/fatal.h"
#include "platform/url.h"

namespace bx {
namespace {

TEST(CompiledConfig, IdentityAndPackagingValues) {
  CompiledConfig config = build_compiled_config();
  EXPECT_EQ(config.product_name, std::optional<std::string>("Brelnovax FRP"));
  EXPECT_EQ(config.app_version, std::optional<std::string>("0.5.5"));
  EXPECT_EQ(config.bundle_identifier, "com.brelnovax.frp");
  // The frontend folder is kept relative, exactly as configured.
  EXPECT_EQ(config.frontend_dir, std::filesystem::path("../frontend"));
  EXPECT_EQ(config.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                           "icons/128x128@2x.png",
                                                           "icons/icon.icns", "icons/icon.ico"}));
}

TEST(CompiledConfig, DeclaresNoWindowTrayIconSecurityPolicyOrBuildExtras) {
  CompiledConfig config = build_compiled_config();
  EXPECT_TRUE(config.window_labels.empty());
  EXPECT_FALSE(config.tray_icon_id.has_value());
  EXPECT_FALSE(config.content_security_policy.has_value());
  EXPECT_FALSE(config.dev_content_security_policy.has_value());
  EXPECT_TRUE(config.served_headers.empty());
  EXPECT_TRUE(config.local_file_scope.empty());
  EXPECT_TRUE(config.capabilities.empty());
  EXPECT_FALSE(config.dev_url.has_value());
  EXPECT_TRUE(config.build_commands.empty());
  EXPECT_FALSE(config.main_binary_name.has_value());
  EXPECT_TRUE(config.companion_executables.empty());
  EXPECT_TRUE(config.resources.empty());
}

TEST(CompiledConfig, OnlyTheUpdaterHasPluginSettings) {
  CompiledConfig config = build_compiled_config();
  ASSERT_EQ(config.plugin_settings.size(), 1u);
  EXPECT_TRUE(config.plugin_settings.contains("updater"));

  struct Lookup {
    std::string_view plugin;
    bool present;
  };
  // Includes a name differing only in case and the empty name, so lookups must be exact and
  // case-sensitive.
  for (const Lookup& l : std::vector<Lookup>{{"updater", true},
                                             {"single-instance", false},
                                             {"autostart", false},
                                             {"process", false},
                                             {"dialog", false},
                                             {"Updater", false},
                                             {"", false}}) {
    SCOPED_TRACE(std::string(l.plugin));
    EXPECT_EQ(config.settings_for(l.plugin) != nullptr, l.present);
  }
}

TEST(CompiledConfig, UpdaterSettingsHoldOneEndpointAndTheKey) {
  CompiledConfig config = build_compiled_config();
  // A null result here means the updater has no settings; the ASSERT stops the test before it is
  // dereferenced.
  const nlohmann::json* settings = config.settings_for("updater");
  ASSERT_NE(settings, nullptr);
  ASSERT_TRUE(settings->is_object());
  // Only these two keys: the plug-in's switches for plain http and invalid certificates or host
  // names must stay at their defaults, which are off.
  EXPECT_EQ(settings->size(), 2u);
  const nlohmann::json& endpoints = settings->at("endpoints");
  ASSERT_TRUE(endpoints.is_array());
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0],
            "https://frp.brelnovax.com:11050/brelnovax-frp/desktop/desktop-latest.json");
  EXPECT_EQ(settings->at("pubkey"), std::string(UPDATER_PUBLIC_KEY));
  // Also ties the configuration to the standalone updater_settings() value, which the platform
  // test compares against as well.
  EXPECT_EQ(*settings, updater_settings());
}

TEST(UpdateEndpoint, IsAnHttpsUrlOnPort11050WithoutPlaceholders) {
  EXPECT_EQ(UPDATE_ENDPOINT,
            "https://frp.brelnovax.com:11050/brelnovax-frp/desktop/desktop-latest.json");
  // The endpoint must use the same host the rest of the program uses, followed directly by a port.
  EXPECT_TRUE(UPDATE_ENDPOINT.starts_with("https://" + std::string(SERVER_HOST) + ":"));
  auto url = parse_url(UPDATE_ENDPOINT);
  ASSERT_TRUE(url.ok()) << url.error().text;
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, SERVER_HOST);
  EXPECT_EQ(url->port, std::optional<uint16_t>(11050));
  EXPECT_EQ(url->path, "/brelnovax-frp/desktop/desktop-latest.json");
  EXPECT_TRUE(url->username.empty() && url->password.empty());
  EXPECT_FALSE(url->query.has_value());
  EXPECT_FALSE(url->fragment.has_value());
  // Already in canonical form, so the platform asks exactly this address.
  EXPECT_EQ(url->href(), UPDATE_ENDPOINT);
  // No version, target or architecture is filled in per installation.
  EXPECT_EQ(UPDATE_ENDPOINT.find('{'), std::string_view::npos);
  // The app version must not appear in the address, since it is not filled in per installation.
  EXPECT_EQ(UPDATE_ENDPOINT.find("0.5.5"), std::string_view::npos);
}

TEST(PackageDetails, CopyNameAndParseVersion) {
  CompiledConfig config = build_compiled_config();
  PackageDetails package = build_package_details(config);
  EXPECT_EQ(package.display_name, "Brelnovax FRP");
  EXPECT_EQ(package.display_name.size(), 13u);
  EXPECT_EQ(package.semantic_version, (SemanticVersion{0, 5, 5, {}, ""}));
  // Round trip: printing the parsed version must give back the configured text exactly, so no part
  // is lost or reformatted.
  EXPECT_EQ(to_string(package.semantic_version), *config.app_version);
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description,
            "Brelnovax FRP \xE5\xAE\xA2\xE6\x88\xB7\xE7\xAB\xAF\xE6\xA1\x8C\xE9\x9D\xA2\xE5\xA3"
            "\xB3\xEF\xBC\x88Qt\xEF\xBC\x89");
  EXPECT_EQ(package.package_name, "brelnovax-frp-desktop");

  // The name is a copy, not a view into the configuration.
  std::string before = package.display_name;
  // Changing the configuration after the details are built must leave them untouched.
  config.product_name = "changed";
  EXPECT_EQ(package.display_name, before);
}

TEST(PackageDetails, AnUnparsableVersionIsFatal) {
  // Each case starts from a fresh configuration, so only the version differs: a missing part,
  // empty text, trailing space and a leading letter must each be rejected.
  for (const char* bad : {"0.5", "", "0.5.5 ", "v0.5.5"}) {
    SCOPED_TRACE(bad);
    CompiledConfig config = build_compiled_config();
    config.app_version = bad;
    EXPECT_THROW((void)build_package_details(config), FatalError);
  }
}

// --- The update key ------------------------------------------------------------------------------

// The compiled-in key must carry no padding; the key line inside it may.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text, bool allow_padding) {
  // Padding is refused up front, before the library decoder sees the text, because that decoder
  // may accept it.
  if (!allow_padding && text.find('=') != std::string_view::npos) return std::nullopt;
  auto bytes = bx::base64_decode(text);
  if (!bytes) return std::nullopt;
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

std::string hex_upper(uint64_t v) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s(16, '0');
  // Fills from the right, one hex digit per four bits, so the result is always 16 characters with
  // leading zeros; for example 0xAB gives "00000000000000AB".
  for (int i = 15; i >= 0; --i, v >>= 4) s[i] = digits[v & 0xF];
  return s;
}

TEST(UpdaterPublicKey, IsAMinisignPublicKeyFileInUnpaddedBase64) {
  // 152 unpadded base64 characters carry 152 × 6 / 8 = 114 bytes, the size checked below.
  ASSERT_EQ(UPDATER_PUBLIC_KEY.size(), 152u);
  EXPECT_EQ(UPDATER_PUBLIC_KEY.find('='), std::string_view::npos);
  auto file_bytes = base64_decode(UPDATER_PUBLIC_KEY, false);
  ASSERT_TRUE(file_bytes.has_value());
  std::string file(file_bytes->begin(), file_bytes->end());
  ASSERT_EQ(file.size(), 114u);

  // Two lines of 56 characters, each ending in a line feed.
  ASSERT_EQ(file[56], '\n');
  ASSERT_EQ(file[113], '\n');
  std::string comment = file.substr(0, 56);
  std::string key_line = file.substr(57, 56);
  EXPECT_EQ(comment.find('\n'), std::string::npos);
  EXPECT_EQ(key_line.find('\n'), std::string::npos);

  const std::string prefix = "untrusted comment: minisign public key: ";
  // The 40-character prefix leaves 56 − 40 = 16 characters, which must be the key id in hex.
  ASSERT_TRUE(comment.starts_with(prefix)) << comment;
  std::string comment_id = comment.substr(prefix.size());
  ASSERT_EQ(comment_id.size(), 16u);

  auto key = base64_decode(key_line, true);
  ASSERT_TRUE(key.has_value()) << key_line;
  // 42 bytes fill the 56-character line with no padding (14 groups of 3 bytes); they are read as 2
  // signature bytes, an 8-byte id at 2–9 and a 32-byte key at 10–41.
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ((*key)[0], 'E');
  EXPECT_EQ((*key)[1], 'd');
  // The id is stored little-endian and shown as one 64-bit number.
  uint64_t id = 0;
  // Starting from the last id byte makes byte 9 the most significant: bytes 01 02 … 08 at 2–9 give
  // 0x0807060504030201.
  for (int i = 9; i >= 2; --i) id = (id << 8) | (*key)[i];
  EXPECT_EQ(hex_upper(id), comment_id);
  // An all-zero Ed25519 key would be a placeholder, not a key.
  bool all_zero = true;
  // Checks only the 32 key bytes after the id.
  for (size_t i = 10; i < 42; ++i) all_zero = all_zero && (*key)[i] == 0;
  EXPECT_FALSE(all_zero);
}

TEST(UpdaterPublicKey, MatchesTheKeyFileKeptBesideTheSources) {
  // Read in binary mode so line feeds are compared byte for byte with the decoded key.
  std::ifstream in(BX_UPDATER_PUBLIC_KEY_FILE, std::ios::binary);
  ASSERT_TRUE(in) << BX_UPDATER_PUBLIC_KEY_FILE;
  std::stringstream content;
  content << in.rdbuf();
  auto compiled = base64_decode(UPDATER_PUBLIC_KEY, false);
  ASSERT_TRUE(compiled.has_value());
  // The whole file must equal the decoded compiled-in text, both lines and their line feeds
  // included.
  EXPECT_EQ(content.str(), std::string(compiled->begin(), compiled->end()));
}

TEST(Base64DecodeForTheKeyTest, RejectsWhatIsNotBase64) {
  // The key test relies on this decoder refusing damaged input.
  EXPECT_EQ(base64_decode("TWFu", false), (std::vector<uint8_t>{'M', 'a', 'n'}));
  EXPECT_EQ(base64_decode("TWE", false), (std::vector<uint8_t>{'M', 'a'}));
  EXPECT_EQ(base64_decode("TWE=", true), (std::vector<uint8_t>{'M', 'a'}));
  EXPECT_FALSE(base64_decode("TWE=", false).has_value());
  // Three characters carry 18 bits, two more than the 16 needed for two bytes; in "F" those two
  // spare bits are not zero, so the text is refused rather than silently truncated.
  EXPECT_FALSE(base64_decode("TWF", false).has_value());  // stray low bits
  // One character carries only six bits, too few for a single byte.
  EXPECT_FALSE(base64_decode("T", false).has_value());
  // '-' is not in the standard base64 alphabet.
  EXPECT_FALSE(base64_decode("TW-u", false).has_value());
}

}  // namespace
}  // namespace bx
