// Test indexes for the reader and the searcher: a small schema, documents
// numbered from a start, and an index opened over a directory whose
// meta-file watcher makes one pass per step of a manual pacer. Segments are
// written through a TestIndex over the same folder, which saves "meta.json"
// after every change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kestrix/directory/managed_directory.h"
#include "kestrix/directory/manual_pacer_testing.h"
#include "kestrix/directory/mmap_directory.h"
#include "kestrix/index/index.h"
#include "kestrix/index/segment_testing.h"
#include "kestrix/schema/document/compact_doc.h"
#include "kestrix/schema/schema.h"

namespace kestrix::reader::testutil {

// "title": text with positions, stored; "count": u64, indexed and stored.
schema::Schema reader_schema();

// Documents first .. first + n - 1: title "doc<i> common" (+ " rare" for
// multiples of 3), count i.
std::vector<schema::document::CompactDoc> numbered_docs(const schema::Schema& schema,
                                                        uint64_t first, uint32_t n);

// The index in the folder, its watcher paced by `pacer`.
[[nodiscard]] KestrixResult<index::Index> open_paced(const std::filesystem::path& folder,
                                                     std::shared_ptr<directory::WatchPacer> pacer);

// The names the OS gives this process's threads (/proc/self/task/*/comm).
std::multiset<std::string> os_thread_names();

}  // namespace kestrix::reader::testutil
