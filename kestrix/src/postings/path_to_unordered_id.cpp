/*
 * Numbers new paths from 0 without gaps, which lets the ids index the vector that lists the paths
 * again.
 */
#include "kestrix/postings/path_to_unordered_id.h"

namespace kestrix::postings {

// The path must not be present yet, or its returned id would not match the stored one.
uint32_t PathToUnorderedId::insert_new_path(std::string_view path) {
  const auto id = static_cast<uint32_t>(ids_.size());
  ids_.emplace(std::string(path), id);
  return id;
}

std::vector<std::string_view> PathToUnorderedId::unordered_id_to_path() const {
  std::vector<std::string_view> paths(ids_.size());
  for (const auto& [path, id] : ids_) paths[id] = path;
  return paths;
}

}  // namespace kestrix::postings
