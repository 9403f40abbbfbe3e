/*
 * Keeps the path in one string and, for each segment, the length before it was pushed, so pop()
 * undoes a whole push by truncating.
 */
#include "kestrix_common/json_path_writer.h"

#include <algorithm>

namespace kestrix_common {

void JsonPathWriter::push(std::string_view segment) {
  offsets_.push_back(path_.size());
  // Tests the stack, not the path: after an empty first segment the path is still empty.
  if (offsets_.size() > 1) path_.push_back(JSON_PATH_SEGMENT_SEP);
  const size_t appended_from = path_.size();
  path_.append(segment);
  if (expand_dots_) {
    std::replace(path_.begin() + static_cast<std::ptrdiff_t>(appended_from), path_.end(), '.',
                 JSON_PATH_SEGMENT_SEP);
  }
}

void JsonPathWriter::pop() {
  if (offsets_.empty()) return;
  path_.resize(offsets_.back());
  offsets_.pop_back();
}

void JsonPathWriter::clear() {
  path_.clear();
  offsets_.clear();
}

}  // namespace kestrix_common
