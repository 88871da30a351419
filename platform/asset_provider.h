// How the platform reaches the pages that the program carries inside itself: the web view asks
// for a page by its key, and may list every entry to serve or check them in bulk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bx {

class AssetProvider {
 public:
  virtual ~AssetProvider() = default;

  // Called once before the first request.
  virtual void setup() = 0;

  // The content of the entry whose key equals `key` byte for byte, decompressed into a new
  // buffer; nothing when no entry has that key or its stored bytes cannot be decoded.
  virtual std::optional<std::vector<uint8_t>> get(std::string_view key) const = 0;

  // Every entry with its bytes as stored (compressed), in table order.
  virtual std::vector<std::pair<std::string_view, std::span<const uint8_t>>> iter() const = 0;

  // The content-security hashes that apply to the page under `page_key`.
  virtual std::vector<std::string> csp_hashes(std::string_view page_key) const = 0;
};

}  // namespace bx
