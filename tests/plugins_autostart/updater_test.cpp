// The self-update plug-in's settings: the program's own pass, damaged ones are refused; and the
// base64 decoder that reads the key.
#include "platform/plugins/updater.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "context/config.h"
#include "platform/base64.h"

namespace bx {
namespace {

// An encoder of our own, kept apart from the decoder under test.
std::string encode64(std::string_view bytes, bool pad) {
  // Standard alphabet with '+' and '/', indexed by 6-bit values 0 to 63, so it shares no table
  // with the decoder it checks.
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Each full group of three bytes becomes four characters, highest six bits first: "Man" is
  // 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                 uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  // rest is 0, 1 or 2; a tail of one byte yields two characters and a tail of two yields three,
  // and the unused low bits of the last character stay zero.
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    // Padding fills the group up to four characters: rest 1 adds "==", rest 2 adds "=". For "M"
    // (0x4D), v is 0x4D0000, giving indices 19 and 16, so "TQ==", or "TQ" unpadded.
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

// The decoder accepts the same bytes with or without '=' padding, and an empty text decodes to no
// bytes.
TEST(Base64, DecodesTheCanonicalFormWithOrWithoutPadding) {
  struct Case {
    std::string_view text;
    std::string bytes;
  };
  // "+/8=" exercises the two non-letter characters, and "AAA" checks that zero bytes come back as
  // real NULs rather than ending the result early.
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"TQ==", "M"},
                                         {"TQ", "M"},
                                         {"TWE=", "Ma"},
                                         {"TWE", "Ma"},
                                         {"TWFu", "Man"},
                                         {"+/8=", "\xfb\xff"},
                                         {"AAA", std::string(2, '\0')}}) {
    SCOPED_TRACE(std::string(c.text));
    auto bytes = base64_decode(c.text);
    ASSERT_TRUE(bytes.ok()) << bytes.error().text;
    EXPECT_EQ(*bytes, c.bytes);
  }
  // Every byte value in every position of a group.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Cutting 0, 1 or 2 bytes gives lengths 256, 255 and 254, so the tail is 1, 0 or 2 bytes and
  // every byte value lands at each of the three positions in a group.
  for (size_t cut = 0; cut < 3; ++cut) {
    std::string bytes = all.substr(cut);
    for (bool pad : {false, true}) {
      auto back = base64_decode(encode64(bytes, pad));
      ASSERT_TRUE(back.ok()) << back.error().text;
      EXPECT_EQ(*back, bytes);
    }
  }
}

TEST(Base64, RefusesEverythingElse) {
  // Besides stray characters, these include a one-character tail, wrong padding counts, padding in
  // the middle or before data, URL-safe '-' and '_', whitespace, an embedded NUL, and "TR==" and
  // "TWF", whose last character carries nonzero bits that no byte uses.
  for (std::string_view bad : std::vector<std::string_view>{
           "T", "TQ=", "TQ===", "T===", "====", "TWFu=", "TWFu====", "TR==", "TWF", "TW Fu", "TW-u",
           "TW_u", "TWFu\n", "=TWF", "TQ==TQ==", "TW=u", std::string_view("TW\0u", 4)}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_FALSE(base64_decode(bad).ok());
  }
}

// --- Settings -----------------------------------------------------------------------------------

TEST(UpdaterSettings, TheProgramsOwnSettingsPass) {
  CompiledConfig config = build_compiled_config();
  // Reads the settings exactly as the built program would hand them to the plug-in, so a bad
  // built-in key or endpoint fails here.
  auto settings = init_updater_plugin(config.settings_for(UPDATER_PLUGIN));
  ASSERT_TRUE(settings.ok()) << settings.error().text;
  EXPECT_EQ(settings->endpoints, std::vector<std::string>{std::string(UPDATE_ENDPOINT)});
  EXPECT_EQ(settings->pubkey, UPDATER_PUBLIC_KEY);
  // The key file's comment names id 153C1CCD44D46A85, which the key line stores little-endian.
  EXPECT_EQ(settings->key_id,
            (std::array<uint8_t, 8>{0x85, 0x6A, 0xD4, 0x44, 0xCD, 0x1C, 0x3C, 0x15}));
  EXPECT_NE(settings->public_key, (std::array<uint8_t, 32>{}));
}

TEST(UpdaterSettings, SeveralHttpsEndpointsAreKeptInOrder) {
  nlohmann::json json = updater_settings();
  // An IPv6 literal with a port and a bare host without a path must both pass, and the order in
  // the JSON list must be kept.
  json["endpoints"] = {"https://a.example/x.json", "https://[::1]:8443/y", "https://b.example"};
  auto settings = init_updater_plugin(&json);
  ASSERT_TRUE(settings.ok()) << settings.error().text;
  EXPECT_EQ(settings->endpoints,
            (std::vector<std::string>{"https://a.example/x.json", "https://[::1]:8443/y",
                                      "https://b.example"}));
}

// The program's key file, decoded, to be damaged one way at a time.
std::string key_file() {
  // UPDATER_PUBLIC_KEY holds the whole key file in base64, not just the key line.
  auto file = base64_decode(UPDATER_PUBLIC_KEY);
  EXPECT_TRUE(file.ok());
  return file.ok() ? *file : std::string();
}

std::string key_file_with_key(const std::string& key_bytes, bool pad) {
  std::string file = key_file();
  // The first 57 characters are the comment line with its line feed; the new key line replaces the
  // rest.
  return file.substr(0, 57) + encode64(key_bytes, pad) + "\n";
}

std::string key_bytes() {
  std::string file = key_file();
  // The key line is the 56 characters after the comment line, without its final line feed; 56
  // unpadded characters decode to 42 bytes.
  auto key = base64_decode(std::string_view(file).substr(57, 56));
  EXPECT_TRUE(key.ok());
  return key.ok() ? *key : std::string();
}

TEST(UpdaterSettings, RefusesDamagedSettings) {
  struct Case {
    const char* label;
    std::function<void(nlohmann::json&)> damage;  // applied to the program's own settings
    std::string error;                            // the start of the error text
  };
  // Each damaged file is put back into "pubkey" as unpadded base64, so the decoder accepts it and
  // only the file's form is tested.
  auto with_key_file = [](std::string file) {
    return [file](nlohmann::json& j) { j["pubkey"] = encode64(file, false); };
  };
  const std::string file = key_file();
  std::string other_algorithm = key_bytes();
  // Changes only the second of the 42 key bytes, keeping the length, so the algorithm check alone
  // should fail.
  other_algorithm[1] = 'D';
  // Both line feeds become CR LF, making 116 characters in lines that otherwise look right.
  std::string crlf = file.substr(0, 56) + "\r\n" + file.substr(57, 56) + "\r\n";
  std::string not_untrusted = file;
  // The length stays 114, so the line-shape checks pass and only the comment-prefix check is
  // reached.
  not_untrusted[9] = '_';  // "untrusted_comment: "
  const std::string bad = "invalid updater settings: ";

  // The "after a good one" and "http after https" cases show that every endpoint is checked, not
  // just the first.
  std::vector<Case> cases = {
      {"null", [](nlohmann::json& j) { j = nullptr; }, bad + "the settings are missing"},
      {"a list", [](nlohmann::json& j) { j = nlohmann::json::array(); },
       bad + "the settings are not an object"},
      {"a text", [](nlohmann::json& j) { j = "https://x"; }, bad + "the settings are not"},
      {"no endpoints", [](nlohmann::json& j) { j.erase("endpoints"); },
       bad + "\"endpoints\" is missing"},
      {"empty endpoints", [](nlohmann::json& j) { j["endpoints"] = nlohmann::json::array(); },
       bad + "\"endpoints\" is empty"},
      {"endpoints as one text",
       [](nlohmann::json& j) { j["endpoints"] = std::string(UPDATE_ENDPOINT); },
       bad + "\"endpoints\" is not a list"},
      {"an endpoint that is a number", [](nlohmann::json& j) { j["endpoints"] = {42}; },
       bad + "an endpoint is not a text: 42"},
      {"a null endpoint after a good one",
       [](nlohmann::json& j) { j["endpoints"].push_back(nullptr); },
       bad + "an endpoint is not a text: null"},
      {"http", [](nlohmann::json& j) { j["endpoints"] = {"http://frp.brelnovax.com/x.json"}; },
       bad + "the endpoint \"http://frp.brelnovax.com/x.json\" does not use https"},
      {"http after https",
       [](nlohmann::json& j) { j["endpoints"].push_back("http://frp.brelnovax.com/x.json"); },
       bad + "the endpoint \"http://frp.brelnovax.com/x.json\" does not use https"},
      {"garbage", [](nlohmann::json& j) { j["endpoints"] = {"not a url"}; },
       bad + "the endpoint \"not a url\" is not a URL: "},
      {"another scheme", [](nlohmann::json& j) { j["endpoints"] = {"ftp://frp.brelnovax.com/"}; },
       bad + "the endpoint \"ftp://frp.brelnovax.com/\" is not a URL: "},
      {"no host", [](nlohmann::json& j) { j["endpoints"] = {"https://"}; },
       bad + "the endpoint \"https://\" is not a URL: "},
      {"empty endpoint", [](nlohmann::json& j) { j["endpoints"] = {""}; },
       bad + "the endpoint \"\" is not a URL: "},
      {"no pubkey", [](nlohmann::json& j) { j.erase("pubkey"); }, bad + "\"pubkey\" is missing"},
      {"pubkey a number", [](nlohmann::json& j) { j["pubkey"] = 7; },
       bad + "\"pubkey\" is not a text"},
      {"pubkey not base64", [](nlohmann::json& j) { j["pubkey"] = "not base64!"; },
       bad + "\"pubkey\" is not base64: "},
      {"the raw key file unencoded", [file](nlohmann::json& j) { j["pubkey"] = file; },
       bad + "\"pubkey\" is not base64: "},
      {"only the key line",
       [file](nlohmann::json& j) { j["pubkey"] = encode64(file.substr(57), false); },
       bad + "\"pubkey\" is not a minisign public-key file"},
      {"the key line alone, as minisign prints it",
       [file](nlohmann::json& j) { j["pubkey"] = file.substr(57, 56); },
       bad + "\"pubkey\" is not a minisign public-key file"},
      {"no final line feed", with_key_file(file.substr(0, 113)),
       bad + "\"pubkey\" is not a minisign public-key file"},
      {"a third line", with_key_file(file + "\n"),
       bad + "\"pubkey\" is not a minisign public-key file"},
      {"lines of 55 and 57 characters", with_key_file(file.substr(0, 55) + "\nX" + file.substr(57)),
       bad + "\"pubkey\" is not a minisign public-key file"},
      {"a line feed inside the comment", with_key_file(file.substr(0, 20) + "\n" + file.substr(21)),
       bad + "\"pubkey\" is not a minisign public-key file"},
      {"CR LF line ends", with_key_file(crlf),
       bad + "\"pubkey\" is not a minisign public-key file"},
      {"another comment", with_key_file(not_untrusted),
       bad + "\"pubkey\" does not start with an untrusted comment"},
      {"a key line that is not base64",
       with_key_file(file.substr(0, 57) + std::string(55, 'A') + "*\n"),
       bad + "the key line of \"pubkey\" is not base64: "},
      {"a key of 41 bytes", with_key_file(key_file_with_key(key_bytes().substr(0, 41), true)),
       bad + "the key in \"pubkey\" has the wrong length"},
      {"another algorithm", with_key_file(key_file_with_key(other_algorithm, false)),
       bad + "the key in \"pubkey\" is not an Ed25519 key"},
  };
  // The damaged key files above are made from the real one; make sure the helpers keep its form.
  ASSERT_EQ(file.size(), 114u);
  // With the real key bytes, unpadded, the helper must rebuild the real file exactly; otherwise
  // the damaged variants could fail for an unintended reason.
  ASSERT_EQ(key_file_with_key(key_bytes(), false), file);
  ASSERT_EQ(not_untrusted.size(), 114u);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case starts again from fresh settings, so each one damages exactly one thing.
    nlohmann::json json = updater_settings();
    c.damage(json);
    auto settings = init_updater_plugin(&json);
    ASSERT_FALSE(settings.ok());
    // Only the start is compared because several messages end with detail from the base64 decoder
    // or the URL parser after ": ".
    EXPECT_TRUE(settings.error().text.starts_with(c.error)) << settings.error().text;
  }
  // A null pointer, meaning no settings at all, must give the same text as a JSON null, with
  // nothing after it.
  auto absent = init_updater_plugin(nullptr);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().text, bad + "the settings are missing");
}

}  // namespace
}  // namespace bx
