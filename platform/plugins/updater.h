// The self-update plug-in's settings. Initialising the plug-in reads and checks them, and that is
// all it ever does: it starts no check by itself, and no page has a command path on this desktop
// to ask it for one, so it never fetches, verifies or installs anything.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "platform/result.h"

namespace bx {

struct UpdaterSettings {
  // The manifest addresses as configured, each an https URL, tried in order.
  std::vector<std::string> endpoints;
  // The configured text: base64 of a minisign public-key file.
  std::string pubkey;
  // From the key line of that file: the key id as stored (little-endian) and the Ed25519 key.
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
};

// Reads the settings from the configuration's value for the plug-in (nullptr when there is
// none). Refused: no settings, no endpoint, an endpoint that is not an https URL, and a public
// key that is not the base64 of a minisign public-key file (an untrusted comment line and a key
// line, 56 characters and a line feed each, the key being an Ed25519 one).
Result<UpdaterSettings> init_updater_plugin(const nlohmann::json* settings);

}  // namespace bx
