// Dense per-segment ids of the JSON paths met while a segment is indexed:
// terms of JSON fields carry the id in place of the path until the postings
// are flushed, which orders the paths and writes them out. Belongs to the
// indexing thread that owns the segment writer; nothing is shared.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrix::postings {

// FNV-1a over the path bytes followed by the byte 0xFF.
struct JsonPathHash {
  using is_transparent = void;
  size_t operator()(std::string_view path) const {
    uint64_t h = 0xcbf29ce484222325;
    for (char c : path) {
      h ^= static_cast<uint8_t>(c);
      h *= 0x100000001b3;
    }
    h ^= 0xFF;
    h *= 0x100000001b3;
    return static_cast<size_t>(h);
  }
};

// Paths (segments joined by 0x01) to dense ids 0, 1, 2, ... in the order in
// which they are first met. Lives for one segment.
class PathToUnorderedId {
 public:
  // The id of the path, a new one when it has not been met yet.
  uint32_t get_or_allocate_unordered_id(std::string_view path) {
    auto it = ids_.find(path);
    if (it != ids_.end()) return it->second;
    return insert_new_path(path);
  }
  // Stores a copy of a path not yet in the map with the next id.
  uint32_t insert_new_path(std::string_view path);

  size_t len() const { return ids_.size(); }
  // The paths by id: element i is the path of id i. Views into the map,
  // valid until the next insertion.
  std::vector<std::string_view> unordered_id_to_path() const;

 private:
  std::unordered_map<std::string, uint32_t, JsonPathHash, std::equal_to<>> ids_;
};

}  // namespace kestrix::postings
