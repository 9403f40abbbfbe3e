// The plain JSON values of stored documents and owned values, built as the
// JSON library builds a value: the reference that StoredDocJsonWriter's text
// is compared with (write_json of these values). No shared state.
#pragma once

#include "kestrix/schema/document/compact_doc.h"
#include "kestrix/schema/document/owned_value.h"
#include "kestrix/schema/schema.h"
#include "velk_indexer/rpc/json.h"

namespace velk_indexer::testutil {

// The JSON of an owned value: null, strings, numbers, booleans, arrays and
// objects as they are (of members with one key the last wins), dates as
// date_text, a float that is not finite and every pre-tokenized string,
// facet, bytes or IP value as null. Values nested deeper than
// MAX_REQUEST_DEPTH (only a damaged store holds them) are written as null.
// Iterative.
Json owned_value_to_json(const kestrix::schema::document::OwnedValue& value);

// A stored document as a JSON object from field name to value, entries in
// stored order so a field's last value wins. An entry whose field the schema
// does not hold (a damaged store) is left out. Never fails.
Json doc_to_json(const kestrix::schema::Schema& schema,
                 const kestrix::schema::document::CompactDoc& document);

}  // namespace velk_indexer::testutil
