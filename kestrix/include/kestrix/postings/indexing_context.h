// The in-memory state of the posting writers of one segment being indexed,
// handed to every posting writer call. Created with its segment writer and
// used only by the indexing thread that owns it.
#pragma once

#include "kestrix/postings/path_to_unordered_id.h"

namespace kestrix::postings {

// The state of one segment being indexed: for JSON fields, the ids of the
// paths met so far.
struct IndexingContext {
  PathToUnorderedId path_to_unordered_id;
};

}  // namespace kestrix::postings
