/*
 * Where LineSplitter cuts an over-long line into pieces.
 */
#include "platform/line_splitter.h"

namespace bx {

size_t piece_cut(std::string_view text, size_t limit) {
  size_t cut = limit;
  size_t back = 0;
  while (back < 3 && cut - back > 0 &&
         (static_cast<unsigned char>(text[cut - back - 1]) & 0xC0) == 0x80)
    ++back;
  if (cut - back > 0) {
    auto lead = static_cast<unsigned char>(text[cut - back - 1]);
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // The sequence would end past the limit, so the cut goes before its lead byte: limit 5 with a
    // three-byte lead at index 4 gives back 0, need 3, cut 4.
    if (need > back + 1) cut -= back + 1;
  }
  if (cut > 1 && text[cut - 1] == '\r') --cut;
  return cut == 0 ? limit : cut;
}

}  // namespace bx
