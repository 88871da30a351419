// Cutting a byte stream into lines without ever holding more than one bounded line of it.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace bx {

// A line as handed on by LineSplitter: a whole line within the limit, or a piece of a longer one.
struct LinePiece {
  std::string_view text;
  bool whole = true;  // a line of its own, not a piece
  bool first = true;  // the first piece of its line (always true for a whole line)
};

// Where to cut bytes to at most limit bytes without splitting a UTF-8 sequence. A piece never ends
// in a carriage return either: echoed with a line feed after it, that byte of the line would read
// as the end of a CR LF line and vanish for whoever reads the output line by line; it starts the
// next piece instead. Never zero for a limit of four or more.
size_t piece_cut(std::string_view text, size_t limit);

// Cuts a byte stream into lines: the line feed is dropped, and one carriage return before it;
// bytes after the last line feed form a last line as they are. A line longer than the limit is
// handed on in pieces as it comes, so that no line can hold more than the limit in memory.
// on_piece takes a LinePiece and returns false to stop.
class LineSplitter {
 public:
  explicit LineSplitter(size_t max_line) : max_line_(max_line) {}

  // False when on_piece asked to stop.
  template <class OnPiece>
  bool feed(const char* p, const char* end, OnPiece& on_piece) {
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (nl == nullptr) {
        partial_.append(p, end);
        return emit_pieces(on_piece, false);
      }
      std::string_view line;
      if (partial_.empty() && !continuing_ && without_line_end(p, nl) <= max_line_) {
        line = std::string_view(p, static_cast<size_t>(nl - p));
      } else {
        partial_.append(p, nl);
        if (!emit_pieces(on_piece, false)) return false;
        line = partial_;
      }
      p = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      bool go_on = true;
      if (!continuing_ || !line.empty())
        go_on = on_piece(LinePiece{line, !continuing_, !continuing_});
      end_line();
      if (!go_on) return false;
    }
    return true;
  }

  // The end of the stream: hands on what is left after the last line feed.
  template <class OnPiece>
  void finish(OnPiece& on_piece) {
    // Without a line feed after it, a carriage return at the end belongs to the line.
    if (emit_pieces(on_piece, true) && !partial_.empty())
      on_piece(LinePiece{partial_, !continuing_, !continuing_});
    end_line();
  }

 private:
  // Past this capacity, the memory a long line needed goes back once it has passed.
  static constexpr size_t kKeptCapacity = 32 * 1024;

  // The length of the line in [p, end) once a carriage return at its end is dropped.
  static size_t without_line_end(const char* p, const char* end) {
    return static_cast<size_t>(end - p) - (end > p && end[-1] == '\r' ? 1 : 0);
  }

  // Hands on pieces while the line so far is over the limit. Until the stream has ended, a
  // carriage return at the end does not count: it may be the line's end, and a line of exactly
  // the limit followed by CR LF is whole.
  template <class OnPiece>
  bool emit_pieces(OnPiece& on_piece, bool stream_ended) {
    while ((stream_ended ? partial_.size()
                         : without_line_end(partial_.data(), partial_.data() + partial_.size())) >
           max_line_) {
      size_t cut = piece_cut(partial_, max_line_);
      bool go_on =
          on_piece(LinePiece{std::string_view(partial_).substr(0, cut), false, !continuing_});
      continuing_ = true;
      partial_.erase(0, cut);
      if (!go_on) return false;
    }
    return true;
  }

  void end_line() {
    partial_.clear();
    continuing_ = false;
    if (partial_.capacity() > kKeptCapacity) partial_.shrink_to_fit();
  }

  size_t max_line_;
  std::string partial_;
  bool continuing_ = false;  // pieces of the current line were handed on already
};

}  // namespace bx
