#include "context/assets.h"

#include <brotli/decode.h>

#include <memory>

namespace bx {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

AssetTable::AssetTable(std::span<const AssetEntry> entries,
                       std::span<const std::string_view> global_csp_hashes,
                       std::span<const PageCspHashes> page_csp_hashes)
    : entries_(entries), global_csp_hashes_(global_csp_hashes), page_csp_hashes_(page_csp_hashes) {}

// A handful of entries at most: a scan with an exact comparison is all the lookup needs, and
// it can never hand out an entry for a key that merely hashes alike.
const AssetEntry* AssetTable::find(std::string_view key) const {
  for (const AssetEntry& entry : entries_) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

std::optional<std::vector<uint8_t>> AssetTable::get(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  return brotli_decompress(entry->stored);
}

std::vector<std::pair<std::string_view, std::span<const uint8_t>>> AssetTable::iter() const {
  std::vector<std::pair<std::string_view, std::span<const uint8_t>>> out;
  out.reserve(entries_.size());
  for (const AssetEntry& entry : entries_) out.emplace_back(entry.key, entry.stored);
  return out;
}

std::vector<std::string> AssetTable::csp_hashes(std::string_view page_key) const {
  std::vector<std::string> out(global_csp_hashes_.begin(), global_csp_hashes_.end());
  for (const PageCspHashes& page : page_csp_hashes_) {
    if (page.page_key == page_key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  }
  return out;
}

AssetTable embedded_asset_table() {
  // STARTUP_PAGE is constant-initialised in its own translation unit, so it is set before any
  // code runs and this copy of its span is safe whenever the first call comes.
  static const AssetEntry entries[] = {{STARTUP_PAGE_KEY, STARTUP_PAGE}};
  return AssetTable(entries);
}

std::optional<std::vector<uint8_t>> brotli_decompress(std::span<const uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::vector<uint8_t> out;
  size_t available_in = stream.size();
  const uint8_t* next_in = stream.data();
  for (;;) {
    size_t available_out = 0;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, nullptr, nullptr);
    // The decoder keeps its output; take whatever it has ready.
    size_t ready = 0;
    const uint8_t* chunk = BrotliDecoderTakeOutput(decoder.get(), &ready);
    out.insert(out.end(), chunk, chunk + ready);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
    return std::nullopt;
  }
}

}  // namespace bx
