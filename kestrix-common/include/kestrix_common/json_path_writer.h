// Builds the path of a value inside a JSON field: segments joined by the byte
// 0x01, optionally cutting segments at their dots. One writer per thread; the
// path it hands out is a view into the writer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix_common {

// The byte between two segments of a JSON path.
inline constexpr char JSON_PATH_SEGMENT_SEP = '\x01';
inline constexpr std::string_view JSON_PATH_SEGMENT_SEP_STR = "\x01";

class JsonPathWriter {
 public:
  JsonPathWriter() = default;

  // With expand_dots, a '.' inside a pushed segment separates segments too.
  void set_expand_dots(bool expand_dots) { expand_dots_ = expand_dots; }
  bool expand_dots() const { return expand_dots_; }

  // Appends a segment (one entry on the stack, however many dots it holds).
  void push(std::string_view segment);
  // Removes what the last push appended; nothing happens when there is none.
  void pop();
  // Empties the path and the stack; expand_dots stays as it is.
  void clear();

  // Valid until the next change of the writer.
  std::string_view as_str() const { return path_; }

 private:
  std::string path_;
  std::vector<size_t> offsets_;  // the path's length before each pushed segment
  bool expand_dots_ = false;
};

}  // namespace kestrix_common
