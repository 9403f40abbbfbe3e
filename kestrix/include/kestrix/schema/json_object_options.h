// Options of JSON object fields: present indexing options mean the values are
// indexed as path terms (text leaves through the named analyzer);
// expand_dots_enabled makes a dot inside an object key separate path
// segments. Plain record (in memory: not stored, not indexed, not fast).
#pragma once

#include <optional>
#include <string>

#include "kestrix/schema/text_options.h"

namespace kestrix::schema {

struct JsonObjectOptions {
  bool stored = false;
  std::optional<TextFieldIndexing> indexing = std::nullopt;
  FastFieldTextOptions fast{};
  bool expand_dots_enabled = false;

  std::string debug() const;

  bool operator==(const JsonObjectOptions&) const = default;
};

}  // namespace kestrix::schema
