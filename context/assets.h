// The pages embedded in the program. The table only points at constant data produced when the
// program is built, so it is cheap to copy and never changes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/asset_provider.h"

namespace bx {

// The start-up page of the main window as one Brotli stream (generated from context/index.html).
extern const std::span<const uint8_t> STARTUP_PAGE;

// The key under which the platform asks for the main window's page "index.html".
inline constexpr std::string_view STARTUP_PAGE_KEY = "/index.html";

struct AssetEntry {
  std::string_view key;
  std::span<const uint8_t> stored;  // Brotli stream
};

struct PageCspHashes {
  std::string_view page_key;
  std::span<const std::string_view> hashes;
};

class AssetTable final : public AssetProvider {
 public:
  // Keys must be distinct; the spans must outlive the table.
  explicit AssetTable(std::span<const AssetEntry> entries,
                      std::span<const std::string_view> global_csp_hashes = {},
                      std::span<const PageCspHashes> page_csp_hashes = {});

  void setup() override {}
  std::optional<std::vector<uint8_t>> get(std::string_view key) const override;
  std::vector<std::pair<std::string_view, std::span<const uint8_t>>> iter() const override;
  std::vector<std::string> csp_hashes(std::string_view page_key) const override;

 private:
  const AssetEntry* find(std::string_view key) const;

  std::span<const AssetEntry> entries_;
  std::span<const std::string_view> global_csp_hashes_;
  std::span<const PageCspHashes> page_csp_hashes_;
};

// The program's own table: the one entry STARTUP_PAGE_KEY holding STARTUP_PAGE, and no
// content-security hashes.
AssetTable embedded_asset_table();

// The bytes of one complete Brotli stream; nothing when the stream is damaged, cut short or
// followed by stray bytes.
std::optional<std::vector<uint8_t>> brotli_decompress(std::span<const uint8_t> stream);

}  // namespace bx
