// The Wikipedia passage corpus of the engine and service benchmarks: one JSON
// document a line, {"id": N, "title": "...", "body": "..."}, made once from
// the four archives of ../shared/data into the benchmark data cache
// ($KX_BENCH_DATA or /tmp/kx-bench-data) and reused; its schema, a parser of
// its lines, and the index built from it with 8 indexing threads, kept in the
// same cache. Not thread-safe; call from a program's setup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "kestrix/schema/document/compact_doc.h"
#include "kestrix/schema/field.h"
#include "kestrix/schema/schema.h"
#include "kx/result.h"

namespace bench {

// The passages the corpus holds.
inline constexpr size_t WIKI_CORPUS_DOCS = 374'912;

// The benchmark data cache ($KX_BENCH_DATA, else /tmp/kx-bench-data).
std::filesystem::path bench_cache_dir();

// "<cache>/wiki.jsonl", built when missing (the archives extracted into a
// temporary folder, converted, the folder removed). A corpus whose line count
// is not WIKI_CORPUS_DOCS ends the program with a message; the lines are
// counted at the first call only.
std::filesystem::path wiki_corpus_path();

// Title and body as text with frequencies and positions through "en_stem",
// the body stored; "id" an u64, stored and fast.
struct WikiSchema {
  kestrix::schema::Schema schema;
  kestrix::schema::Field title;
  kestrix::schema::Field body;
  kestrix::schema::Field id;
};
WikiSchema wiki_schema();

// One line of the corpus. The strings keep their storage from line to line
// when the record is reused.
struct WikiRecord {
  uint64_t id = 0;
  std::string title;
  std::string body;
};

// Reads one line (without its newline) into `record`: a JSON object with the
// string members "title" and "body" and the unsigned integer member "id", in
// any order (other string or unsigned members are skipped); the error says
// what is wrong with the line.
[[nodiscard]] kx::Result<void, std::string> parse_wiki_line(std::string_view line,
                                                            WikiRecord& record);

// The record as a document of wiki_schema().
kestrix::schema::document::CompactDoc wiki_document(const WikiSchema& schema,
                                                    const WikiRecord& record);

// Calls `line_fn` with every line of the file, without its newline, in order;
// the view is valid for the call only. The file is read in large blocks.
// False when the file cannot be read.
bool for_each_line(const std::filesystem::path& path,
                   const std::function<void(std::string_view)>& line_fn);

// What building an index of the corpus gave.
struct WikiIndexStats {
  size_t num_docs = 0;
  uint64_t input_bytes = 0;  // the corpus bytes read, newlines included
  double seconds = 0;        // from the first read to the end of the commit
  size_t num_segments = 0;
  uint64_t index_bytes = 0;  // the committed segments' files and "meta.json"
};

// How the index writer is made for a build.
struct WikiWriterConfig {
  size_t num_threads = 8;
  // An eighth of the corpus needs about 51 MB of indexing memory: with
  // 64 MB each of the 8 threads cuts one segment, where 50 MB left 8, 9 or
  // 16 segments by how the batches happened to be spread over the threads.
  uint64_t per_thread_budget = 64'000'000;
  bool service_writer = false;  // Index::writer(memory_budget) instead of the explicit count
  uint64_t memory_budget = 50'000'000;
};

// Creates an index of wiki_schema() in the empty folder, adds every line of
// the corpus (read and parsed within the timing), commits once and drops the
// writer. Any failure ends the program with a message.
WikiIndexStats build_wiki_index(const std::filesystem::path& folder,
                                const WikiWriterConfig& config);

// The bytes of the files that the committed segments of the index name, plus
// "meta.json"; and how many committed segments it has.
std::pair<uint64_t, size_t> committed_index_size(const std::filesystem::path& folder);

// "<cache>/wiki-index-8t": the corpus indexed with 8 threads of 64,000,000
// bytes each (8 segments), built (into a temporary folder renamed into place) when
// missing.
std::filesystem::path engine_index_path();

// "<cache>/wiki-index-1seg": the corpus indexed by one thread whose budget
// holds it all, so one segment; built like engine_index_path() when missing.
std::filesystem::path one_segment_index_path();

// Moves a freshly built 8-thread index into the place engine_index_path()
// looks at, when nothing is there yet; removes it otherwise.
void adopt_engine_index(const std::filesystem::path& built);
// The same for the cached index "<cache>/NAME".
void adopt_index(const std::filesystem::path& built, const std::string& name);

}  // namespace bench
