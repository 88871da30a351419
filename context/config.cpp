/*
 * Fills the compiled configuration and the package details from the identity and configuration
 * constants. The updater plug-in's settings are the one plug-in entry: a JSON object holding a
 * one-element endpoint list and the public key.
 */
#include "context/config.h"

#include "platform/posix/fatal.h"

namespace bx {

nlohmann::json updater_settings() {
  nlohmann::json settings = nlohmann::json::object();
  settings["endpoints"] = nlohmann::json::array({std::string(UPDATE_ENDPOINT)});
  settings["pubkey"] = std::string(UPDATER_PUBLIC_KEY);
  return settings;
}

CompiledConfig build_compiled_config() {
  CompiledConfig config;
  config.product_name = std::string(PRODUCT_NAME);
  config.app_version = std::string(PRODUCT_VERSION);
  config.bundle_identifier = std::string(BUNDLE_IDENTIFIER);
  config.frontend_dir = std::filesystem::path(FRONTEND_DIR);
  config.bundle_icons.assign(BUNDLE_ICONS.begin(), BUNDLE_ICONS.end());
  config.plugin_settings.emplace(std::string(UPDATER_PLUGIN), updater_settings());
  return config;
}

PackageDetails build_package_details(const CompiledConfig& config) {
  // An absent version is parsed as empty text. Any parse failure ends the program through fatal,
  // naming the text and the parser's reason.
  std::string version_text = config.app_version.value_or(std::string());
  auto version = parse_semver(version_text);
  if (!version) fatal("invalid package version \"" + version_text + "\": " + version.error().text);
  // The authors, description and name are views of constants, so the record needs no copies of
  // them.
  return PackageDetails{
      .display_name = config.product_name.value_or(std::string()),
      .semantic_version = std::move(version.value()),
      .authors = PACKAGE_AUTHORS,
      .description = PACKAGE_DESCRIPTION,
      .package_name = PACKAGE_NAME,
  };
}

}  // namespace bx
