// The input is "meta.json" of a folder that holds the files of two real
// segments (one with a delete file): it can name them with any document
// count, any deletions and any opstamp, name them twice or name missing
// ones. The index is opened, the searcher its reader starts with is built
// over it, and a term query, a two-term union, a phrase and the all query
// count and collect their top 10 through it; then a writer opens on it,
// which collects the files the input leaves unnamed, and the folder is
// refilled for the next run. Errors are fine; crashes, aborts, hangs and
// reads outside the bytes are not. The folder lives under /dev/shm when it exists. With
// KX_META_SEEDS set to a folder, the first run writes the real "meta.json"
// there as a seed.
// links: kestrix kestrix_testing
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/collector/count.h"
#include "kestrix/collector/top_docs.h"
#include "kestrix/core/searcher.h"
#include "kestrix/index/index.h"
#include "kestrix/index/index_meta.h"
#include "kestrix/index/segment_id.h"
#include "kestrix/index/segment_testing.h"
#include "kestrix/indexer/index_writer.h"
#include "kestrix/query/all_query.h"
#include "kestrix/query/boolean_query.h"
#include "kestrix/query/phrase_query.h"
#include "kestrix/query/term_query.h"
#include "kestrix/reader/index_reader.h"
#include "kestrix/reader/warming.h"
#include "segment_fuzz_support.h"

namespace {

namespace fs = std::filesystem;
using kestrix::schema::Field;
using kestrix::schema::IndexRecordOption;
using kestrix::schema::Term;
using kestrix::schema::document::OwnedValue;
namespace testutil = kestrix::index::testutil;

using kx_fuzz::check;
using kx_fuzz::Folder;
using kx_fuzz::fuzz_schema;

// The id of segment i of the fixture: every byte i + 1 but the version and
// variant bits, as the seeds name it.
kestrix::index::SegmentId fixed_id(size_t i) {
  std::array<uint8_t, 16> bytes;
  bytes.fill(static_cast<uint8_t>(i + 1));
  bytes[6] = static_cast<uint8_t>(0x40 | ((i + 1) & 0x0F));
  bytes[8] = static_cast<uint8_t>(0x80 | ((i + 1) & 0x3F));
  return kestrix::index::SegmentId::from_bytes(bytes);
}

std::vector<uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  check(in.good());
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  check(out.good());
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  check(out.good());
}

struct Fixture {
  Folder temp;
  fs::path folder;
  // Every file of the index as written, by name: put back before each run.
  std::vector<std::pair<fs::path, std::vector<uint8_t>>> files;

  Fixture()
      : temp(fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path(),
             "kx-fuzz-meta-"),
        folder(temp.path / "index") {
    fs::create_directory(folder);
    auto created = testutil::TestIndex::create(folder, fuzz_schema());
    check(created.is_ok());
    testutil::TestIndex index = std::move(created).value();
    for (uint32_t segment = 0; segment < 2; ++segment) {
      std::vector<kestrix::schema::document::CompactDoc> docs;
      for (uint32_t d = 0; d < 20 + 30 * segment; ++d) {
        auto doc = testutil::make_doc(
            index.schema(),
            {{"title", OwnedValue::str("t" + std::to_string(d % 4) + " all and more")},
             {"body", OwnedValue::str("b" + std::to_string(d % 3))},
             {"count", OwnedValue::u64(d * 7)},
             {"score", OwnedValue::f64(d / 4.0)}});
        check(doc.is_ok());
        docs.push_back(std::move(doc).value());
      }
      check(index.add_segment(docs).is_ok());
    }
    const std::vector<kestrix::DocId> deleted = {1, 7};
    check(index.delete_docs(0, deleted).is_ok());
    // Under fixed ids (segment i: every byte i + 1), so that seeds name them.
    std::vector<std::pair<std::string, std::string>> renames;
    for (size_t i = 0; i < index.segment_metas().size(); ++i) {
      renames.emplace_back(index.segment_metas()[i].id().uuid_string(), fixed_id(i).uuid_string());
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      std::string name = entry.path().filename().string();
      if (name.starts_with(".") || name == "meta.json") continue;
      for (const auto& [from, to] : renames) {
        if (name.starts_with(from)) name = to + name.substr(from.size());
      }
      files.emplace_back(name, read_bytes(entry.path()));
    }
    std::string managed = "[\"meta.json\"";
    for (const auto& [name, bytes] : files) managed += ",\"" + name.string() + "\"";
    managed += "]\n";
    files.emplace_back(".managed.json", std::vector<uint8_t>(managed.begin(), managed.end()));
    if (const char* seeds = std::getenv("KX_META_SEEDS")) {
      std::string meta = kestrix::index::index_meta_to_json(index.index().load_metas().value());
      for (size_t i = 0; i < renames.size(); ++i) {
        const std::string from = index.segment_metas()[i].id().hyphenated();
        meta.replace(meta.find(from), from.size(), fixed_id(i).hyphenated());
      }
      write_bytes(fs::path(seeds) / "meta_json", reinterpret_cast<const uint8_t*>(meta.data()),
                  meta.size());
    }
  }

  // The folder as the fixture wrote it, with the input as "meta.json".
  void reset(const uint8_t* data, size_t size) const {
    fs::remove_all(folder);
    fs::create_directory(folder);
    for (const auto& [name, bytes] : files) write_bytes(folder / name, bytes.data(), bytes.size());
    write_bytes(folder / "meta.json", data, size);
  }
};

// The fuzzed schema need not hold the fixture's fields, nor hold them at
// their ids: queries take the fields by name, and a query whose field is
// missing is not built.
void search(const kestrix::core::Searcher& searcher) {
  const kestrix::schema::Schema& schema = searcher.schema();
  const auto field = [&](const char* name) -> std::optional<Field> {
    auto found = schema.get_field(name);
    if (found.is_err()) return std::nullopt;
    return found.value();
  };
  const std::optional<Field> title = field("title");
  const std::optional<Field> body = field("body");
  std::vector<std::unique_ptr<kestrix::query::Query>> queries;
  if (title) {
    queries.push_back(std::make_unique<kestrix::query::TermQuery>(
        Term::from_field_text(*title, "t1"), IndexRecordOption::WithFreqsAndPositions));
  }
  if (title && body) {
    std::vector<kestrix::query::BooleanQuery::Clause> clauses;
    for (const auto& [word, in] : {std::pair{"t2", *title}, std::pair{"b0", *body}}) {
      clauses.emplace_back(kestrix::query::Occur::Should,
                           std::make_unique<kestrix::query::TermQuery>(
                               Term::from_field_text(in, word), IndexRecordOption::WithFreqs));
    }
    queries.push_back(std::make_unique<kestrix::query::BooleanQuery>(std::move(clauses)));
  }
  if (title) {
    auto phrase = kestrix::query::PhraseQuery::create(
        {Term::from_field_text(*title, "all"), Term::from_field_text(*title, "and")});
    check(phrase.is_ok());
    queries.push_back(std::make_unique<kestrix::query::PhraseQuery>(std::move(phrase).value()));
  }
  queries.push_back(std::make_unique<kestrix::query::AllQuery>());
  auto top = kestrix::collector::TopDocs::with_limit(10);
  check(top.is_ok());
  for (const auto& query : queries) {
    auto count = searcher.search(*query, kestrix::collector::Count());
    if (count.is_err()) (void)count.error().to_string();
    auto hits = searcher.search(*query, top.value());
    if (hits.is_err()) (void)hits.error().to_string();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Fixture fixture;
  fixture.reset(data, size);
  auto opened = kestrix::index::Index::open_existing(fixture.folder);
  if (opened.is_err()) {
    (void)opened.error().to_string();
    return 0;
  }
  const kestrix::index::Index& index = opened.value();
  {
    // Built as the reader builds its first searcher, without the reader's
    // meta-file watch: the watch's thread is joined in the background once
    // the reader goes, so it could still be ending during the next input,
    // whose leak check would then find that thread's state half freed.
    kestrix::core::SearcherGenerationInventory inventory;
    kestrix::reader::WarmingState warming(1, {}, inventory);
    kestrix::reader::GenerationCounter generations(0);
    auto searcher = kestrix::reader::InnerIndexReader::create_searcher(
        index, kestrix::reader::STORE_CACHE_SIZE, warming, generations, inventory);
    if (searcher.is_ok()) {
      search(kestrix::core::Searcher(std::move(searcher).value()));
    } else {
      (void)searcher.error().to_string();
    }
  }
  kestrix::indexer::IndexWriterOptions options;
  options.num_threads = 1;
  options.per_thread_budget = 15'000'000;
  auto writer = kestrix::indexer::IndexWriter::create_with_options(index, options);
  if (writer.is_err()) (void)writer.error().to_string();
  return 0;
}
