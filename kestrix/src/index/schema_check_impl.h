// The check, at open, that a segment's files hold the fields that the schema
// of "meta.json" describes: fields are numbered by their position in the
// schema, so a schema shortened or reordered by hand would read one field's
// data as another's, and a merge would write away what the schema no longer
// names. Reads only file tables, one term per field and the first store block.
#pragma once

#include "kestrix/error.h"
#include "kestrix/index/segment.h"

namespace kestrix::index {

// DataCorruption on "meta.json", naming the segment and the field, when the
// segment holds a field beyond the schema or a field whose indexing, norms,
// positions, term type, fast column or storing the schema does not give it.
// Files that do not open or parse are left to the segment reader, which
// reports their damage when it opens them.
[[nodiscard]] KestrixResult<void> check_segment_against_schema(const Segment& segment);

}  // namespace kestrix::index
