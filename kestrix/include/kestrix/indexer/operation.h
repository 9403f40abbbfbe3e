// The operations that travel from the index writer to its indexing threads.
// Plain values, moved from thread to thread whole.
#pragma once

#include "kestrix/doc_id.h"
#include "kestrix/schema/document/compact_doc.h"

namespace kestrix::indexer {

// One document to add, with the opstamp the index writer gave it.
struct AddOperation {
  Opstamp opstamp = 0;
  schema::document::CompactDoc document;
};

}  // namespace kestrix::indexer
