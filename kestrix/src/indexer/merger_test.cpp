// labels: threaded
// Merges of real segments written through the segment writer into a
// temporary folder, deletions from delete files or custom alive sets. The
// merged segment is opened with the segment reader and compared with what
// its sources' surviving documents give, renumbered in merge order: terms
// with their documents, frequencies and positions, field norms, stored
// bytes and fast-field values. Damaged sources give errors.
#include "kestrix/indexer/merger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/directory/composite_file.h"
#include "kestrix/directory/faulty_directory_testing.h"
#include "kestrix/directory/managed_directory.h"
#include "kestrix/fastfield/fastfield_testing.h"
#include "kestrix/fieldnorm/code.h"
#include "kestrix/index/index.h"
#include "kestrix/index/posting_testing.h"
#include "kestrix/index/segment_testing.h"
#include "kestrix/indexer/segment_writer.h"
#include "kestrix/postings/segment_postings.h"
#include "kestrix/schema/document/owned_value.h"
#include "kestrix/store/reader.h"
#include "kestrix/termdict/termdict.h"
#include "kx/testkit/damage.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix::indexer {
namespace {

using index::Segment;
using index::SegmentComponent;
using index::SegmentReader;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;
using kx::testkit::TempDir;
using schema::Field;
using schema::IndexRecordOption;
using schema::document::CompactDoc;
using schema::document::OwnedValue;

// Used where the exact text holds parts a test does not want to pin; IsErrWithText covers the
// whole-message cases. A result that is ok fails the match and says so, since its error() must not
// be read then.
MATCHER_P(IsErrContaining, text, std::string("is an error whose text contains \"") + text + "\"") {
  if (arg.is_ok()) {
    *result_listener << "is ok";
    return false;
  }
  *result_listener << "has the text \"" << arg.error().to_string() << "\"";
  return arg.error().to_string().find(text) != std::string::npos;
}

// ---------------------------------------------------------------------------
// Schema and documents.

// One field of every kind and record option.
const Field TITLE(0);    // text with positions, norms, stored
// The numbers follow the order of the add calls in merge_schema, so a field added to or moved in
// one place has to be changed in the other too. make_doc and the tests address fields by these
// constants, not by name.
const Field BODY(1);     // text with frequencies only, norms
const Field TAG(2);      // raw text, basic, fast, stored
const Field PLAIN(3);    // text with frequencies, no norms
const Field COUNT(4);    // u64: indexed, norms, fast, stored
const Field DELTA(5);    // i64: indexed, fast
const Field RATIO(6);    // f64: fast only
const Field FLAG(7);     // bool: indexed, fast
const Field WHEN(8);     // date: indexed, fast
const Field FACET(9);    // facet, stored
const Field BLOB(10);    // bytes: indexed, fast, stored
const Field ADDR(11);    // ip: indexed, fast
const Field ATTRS(12);   // JSON with positions, fast
const Field UNUSED(13);  // text with positions, in no document

// Builds the options of one text field. Norms are on and storing is off unless asked for, so the
// calls in merge_schema spell out only what differs.
schema::TextOptions text(IndexRecordOption record, bool norms = true, bool stored = false,
                         std::string_view tokenizer = "default") {
  schema::TextOptions options;
  options.indexing =
      schema::TextFieldIndexing().set_record(record).set_tokenizer(tokenizer).set_fieldnorms(norms);
  options.stored = stored;
  return options;
}

// With `body_record`, the body's record option (Basic in a twin schema used
// to craft inconsistent segments), and `title_norms`.
schema::Schema merge_schema(IndexRecordOption body_record = IndexRecordOption::WithFreqs,
                            bool title_norms = true) {
  // Twin schemas made with other arguments keep the same fields in the same order. Field ids
  // therefore agree between the two indexes, which lets transplant move component files from one
  // to the other.
  schema::SchemaBuilder b;
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot stand
  // in a function that returns a schema.
  auto ok = [](auto result) { EXPECT_THAT(result, IsOk()); };
  ok(b.add_text_field("title", text(IndexRecordOption::WithFreqsAndPositions, title_norms, true)));
  ok(b.add_text_field("body", text(body_record)));
  schema::TextOptions tag = text(IndexRecordOption::Basic, true, true, "raw");
  tag.fast = schema::FastFieldTextOptions::enabled(true);
  ok(b.add_text_field("tag", tag));
  ok(b.add_text_field("plain", text(IndexRecordOption::WithFreqs, false)));
  ok(b.add_u64_field("count", {.indexed = true, .fieldnorms = true, .fast = true, .stored = true}));
  ok(b.add_i64_field("delta", {.indexed = true, .fast = true}));
  ok(b.add_f64_field("ratio", {.fast = true}));
  ok(b.add_bool_field("flag", {.indexed = true, .fast = true}));
  ok(b.add_date_field("when", {.indexed = true, .fast = true}));
  ok(b.add_facet_field("facet", {.stored = true}));
  ok(b.add_bytes_field("blob", {.indexed = true, .fast = true, .stored = true}));
  ok(b.add_ip_addr_field("addr", {.fast = true, .indexed = true}));
  schema::JsonObjectOptions attrs;
  attrs.indexing = schema::TextFieldIndexing().set_record(IndexRecordOption::WithFreqsAndPositions);
  attrs.fast = schema::FastFieldTextOptions::enabled(true);
  ok(b.add_json_field("attrs", attrs));
  ok(b.add_text_field("unused", text(IndexRecordOption::WithFreqsAndPositions)));
  return std::move(b).build();
}

// With just eight words to draw from, each turns up in many documents and in sources of any real
// size, so merged terms join posting lists of several sources. The block maxima test looks up
// "alpha" by name and needs it to be frequent.
const char* const WORDS[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};

// Document `n` of a run: common words, and words unique to the document
// ("onlyN") so that deletions leave terms without documents.
CompactDoc make_doc(uint64_t n, std::mt19937_64& rng) {
  // Each call takes the next number of the shared generator, so a document's words depend on
  // everything drawn before it. Adding a draw here changes all later documents of the same run.
  auto word = [&] { return std::string(WORDS[rng() % std::size(WORDS)]); };
  std::string title = word() + " " + word() + " only" + std::to_string(n);
  // For n = 3 a title "alpha beta only3" becomes "alpha beta only3 alpha beta only3": "only3" is
  // then both the third and the sixth word, with frequency 2. The right-hand side is built in full
  // before the append, so title is not read while it grows.
  if (n % 3 == 0) title += " " + title;  // repeated positions
  std::string body;
  // One to six words, so the body is never empty.
  for (uint64_t i = 0, len = 1 + rng() % 6; i < len; ++i) body += word() + " ";
  std::string plain;
  // Zero to three words. With none the field is left out of the document below, which gives
  // "plain" documents without any token.
  for (uint64_t i = 0, len = rng() % 4; i < len; ++i) plain += word() + " ";
  CompactDoc doc = CompactDoc::with_capacity();
  auto add = [&](Field field, const OwnedValue& value) {
    EXPECT_THAT(doc.add_value(field, value), IsOk());
  };
  add(TITLE, OwnedValue::str(title));
  add(BODY, OwnedValue::str(body));
  add(TAG, OwnedValue::str("tag-" + std::to_string(n % 5)));
  if (!plain.empty()) add(PLAIN, OwnedValue::str(plain));
  add(COUNT, OwnedValue::u64(n));
  // Document 4 gets 4 and 4000, document 5 just 5, so the column mixes one and two values per
  // document. Document 0 gets 0 twice, which also covers a repeated value.
  if (n % 2 == 0) add(COUNT, OwnedValue::u64(n * 1000));  // two values
  // Negative for n below 50, zero at 50 and positive after, so longer runs cover both signs.
  add(DELTA, OwnedValue::i64(static_cast<int64_t>(n) - 50));
  // Documents 1, 5, 9 and so on have no ratio, which leaves gaps in the column that the merge has
  // to carry over. Dividing by 8 is exact in binary, so no rounding enters the comparison.
  if (n % 4 != 1) add(RATIO, OwnedValue::f64(static_cast<double>(n) / 8));
  add(FLAG, OwnedValue::boolean(n % 3 == 1));
  add(WHEN, OwnedValue::date(kestrix_common::DateTime::from_timestamp_nanos(
                static_cast<int64_t>(n) * 1'000'000'000)));
  // The two steps of the facet are parted by a zero byte. It is appended as a character because a
  // string built from a literal with a zero inside would end there.
  add(FACET, OwnedValue::facet(schema::Facet::from_encoded_string(std::string("cat") + '\0' +
                                                                  std::to_string(n % 3))));
  // Low byte first: n = 300 gives the bytes 44 and 1. Two bytes keep the values apart for all runs
  // here, the longest of which has 1000 documents.
  add(BLOB, OwnedValue::bytes({static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)}));
  schema::document::Ipv6Addr ip{};
  // Seven different addresses in turn, so each address term has several documents in longer runs.
  ip[15] = static_cast<uint8_t>(n % 7);
  add(ADDR, OwnedValue::ip_addr(ip));
  add(ATTRS, OwnedValue::object({{"name", OwnedValue::str(word() + " " + word())},
                                 {"rank", OwnedValue::i64(static_cast<int64_t>(n % 4))}}));
  return doc;
}

// ---------------------------------------------------------------------------
// What a segment reader shows of a segment.

using index::testutil::Posting;

// Per field: term bytes to postings.
using Postings = std::map<uint32_t, std::map<std::string, std::vector<Posting>>>;

// Holds plain copies of everything compared, so that the view of a real segment and a view
// computed by expected_merge can be set against each other with ==. Outer keys are field ids;
// per-document vectors are indexed by document id.
struct SegmentView {
  Postings postings;
  std::map<uint32_t, std::vector<uint8_t>> norms;  // fields with norms
  std::vector<std::vector<uint8_t>> stored;        // per document
  // For each column key, one list of values as strings per document; a document without a value
  // has an empty list.
  fastfield::testutil::ColumnDump fast;
};

// Reads the segment in full, deleted documents included: it takes no notice of the alive set.
// Filtering is left to expected_merge, which needs the old document ids to do it.
SegmentView view_of(const SegmentReader& reader) {
  SegmentView view;
  for (const auto& [field, entry] : reader.schema().fields()) {
    if (entry.has_fieldnorms()) {
      auto norms = reader.fieldnorm_reader(field);
      EXPECT_THAT(norms, IsOk());
      std::vector<uint8_t>& ids = view.norms[field.field_id()];
      // One norm per document up to max_doc, so the position in the vector is the document id.
      for (DocId doc = 0; doc < reader.max_doc(); ++doc) ids.push_back(norms->fieldnorm_id(doc));
    }
    // The norms are taken before this check, so a field would keep its norms in the view even if
    // it were not indexed. RATIO, which is fast only, stops here.
    if (!entry.is_indexed()) continue;
    // Field types without a record option of their own are read as Basic, that is, document ids
    // without asking for frequencies or positions.
    const IndexRecordOption option =
        entry.field_type().index_record_option().value_or(IndexRecordOption::Basic);
    auto inverted = reader.inverted_index(field);
    EXPECT_THAT(inverted, IsOk());
    auto stream = (*inverted)->terms().stream();
    EXPECT_THAT(stream, IsOk());
    // Taking the reference creates the entry even if the loop below finds no term. UNUSED thus
    // appears with an empty map, which expected_merge reproduces on its side.
    auto& terms = view.postings[field.field_id()];
    while (stream->advance()) {
      auto cursor = (*inverted)->read_postings_from_terminfo(stream->value(), option);
      EXPECT_THAT(cursor, IsOk());
      std::vector<Posting>& list = terms[std::string(stream->key().begin(), stream->key().end())];
      // The cursor already stands on its first document when it is returned, so doc() is read
      // before the first advance().
      for (DocId doc = cursor->doc(); doc != END_OF_DOCS; doc = cursor->advance()) {
        Posting posting{doc, cursor->term_freq(), {}};
        cursor->append_positions_with_offset(0, posting.positions);
        list.push_back(std::move(posting));
      }
      EXPECT_THAT(cursor->status(), IsOk());
      // The count kept with the term must be the length of its posting list. On a merged segment
      // this shows that the count was made again after documents were dropped, and not summed from
      // the sources.
      EXPECT_EQ(stream->value().doc_freq, list.size());
    }
    // advance() gives just true or false, so a walk cut short by an error looks like a normal end
    // until the status is asked.
    EXPECT_THAT(stream->status(), IsOk());
  }
  auto store = reader.store_reader(4);
  EXPECT_THAT(store, IsOk());
  for (DocId doc = 0; doc < reader.max_doc(); ++doc) {
    auto bytes = store->document_bytes(doc);
    EXPECT_THAT(bytes, IsOk());
    view.stored.emplace_back(bytes->as_span().begin(), bytes->as_span().end());
  }
  // One document past the end must be refused. Without this a store holding too many documents
  // would pass, as the loop above reads just the first max_doc of them.
  EXPECT_FALSE(store->document_bytes(reader.max_doc()).is_ok());
  view.fast = fastfield::testutil::dump_columns(*reader.fast_fields().columnar());
  return view;
}

// The view a merge of the sources should give: their alive documents in
// merge order. A term without alive documents is absent; fast columns of a
// source without them read as documents without values.
SegmentView expected_merge(const std::vector<SegmentReader>& sources) {
  // Works on whole views in memory and shares no code with the merger, so that a mistake in the
  // merger's renumbering cannot show up on both sides and cancel out.
  SegmentView merged;
  // The next free id in the merged segment; it runs on from source to source and is not reset.
  DocId base = 0;
  // The union of all columns has to be known before the first document is added. A column found
  // just in the last source still needs empty lists for the documents of the earlier ones.
  std::set<fastfield::testutil::ColumnKey> columns;
  std::vector<SegmentView> views;
  for (const SegmentReader& source : sources) {
    views.push_back(view_of(source));
    for (const auto& [key, docs] : views.back().fast) columns.insert(key);
  }
  for (size_t ord = 0; ord < sources.size(); ++ord) {
    const SegmentReader& source = sources[ord];
    SegmentView& view = views[ord];
    // Maps old ids to new ones, with END_OF_DOCS as the mark of a deleted document. After a source
    // of 3 documents, one of 5 with 1 and 3 deleted gets 3, END_OF_DOCS, 4, END_OF_DOCS, 5, and
    // the next source starts at 6.
    std::vector<DocId> new_ids(source.max_doc(), END_OF_DOCS);
    for (DocId doc = 0; doc < source.max_doc(); ++doc) {
      if (!source.is_deleted(doc)) new_ids[doc] = base++;
    }
    for (auto& [field, terms] : view.postings) {
      for (auto& [term, list] : terms) {
        for (Posting& posting : list) {
          if (new_ids[posting.doc] == END_OF_DOCS) continue;
          posting.doc = new_ids[posting.doc];
          // The term's entry is created here, at its first surviving posting, so a term whose
          // documents are all deleted gets none. New ids rise within a source and from one source
          // to the next, so the list stays sorted without a sort.
          merged.postings[field][term].push_back(posting);
        }
      }
      merged.postings[field];  // every indexed field, even without terms
    }
    // Appending in document order makes the position in each vector equal to the new id, since
    // new_ids was handed out by the same walk.
    for (DocId doc = 0; doc < source.max_doc(); ++doc) {
      if (new_ids[doc] == END_OF_DOCS) continue;
      for (auto& [field, ids] : view.norms) merged.norms[field].push_back(ids[doc]);
      merged.stored.push_back(view.stored[doc]);
      for (const auto& key : columns) {
        auto found = view.fast.find(key);
        // The empty list for a column this source lacks keeps every column as long as the merged
        // segment; skipping it would shift the values of all later documents.
        merged.fast[key].push_back(found == view.fast.end() ? std::vector<std::string>()
                                                            : found->second[doc]);
      }
    }
  }
  return merged;
}

// Four separate checks, so that a failure names the part that differs and the others are still
// compared.
void expect_same(const SegmentView& actual, const SegmentView& expected) {
  EXPECT_EQ(actual.postings, expected.postings);
  EXPECT_EQ(actual.norms, expected.norms);
  EXPECT_EQ(actual.stored, expected.stored);
  EXPECT_EQ(actual.fast, expected.fast);
}

// ---------------------------------------------------------------------------
// Fixture.

index::IndexSettings small_blocks(store::Compressor compressor = store::Compressor::Lz4,
                                  bool dedicated_thread = true) {
  // Blocks of 256 bytes let even small segments fill several stored blocks, which the merge treats
  // in different ways depending on their number.
  return {compressor, dedicated_thread, 256};
}

// The helpers are static and take the index as an argument, so a test can work with several
// indexes, each in its own folder. Those that return a value check with EXPECT, and tests stop on
// a failed merge by themselves.
class MergerTest : public ::testing::Test {
 protected:
  static index::Index create(const std::filesystem::path& folder,
                             index::IndexSettings settings = small_blocks(),
                             schema::Schema schema = merge_schema()) {
    auto created = index::IndexBuilder()
                       .with_schema(std::move(schema))
                       .with_settings(settings)
                       .create_index(folder);
    EXPECT_THAT(created, IsOk());
    return std::move(created).value();
  }
  // Uses the folder of the fixture, so it serves for one index per test. Tests that loop over
  // cases pass a fresh TempDir to the static overload instead.
  index::Index create(index::IndexSettings settings = small_blocks()) {
    return create(tmp_.path(), settings);
  }

  // The random id keeps the files of segments in one folder apart. The document count starts at 0
  // and has to be set with with_max_doc once the segment is written, as write_docs and merge do.
  static Segment new_segment(const index::Index& index) {
    return index.segment(index.create_segment_meta(index::SegmentId::generate_random(), 0));
  }

  // A segment of documents first .. first + n - 1, through the segment writer.
  static Segment write(const index::Index& index, uint64_t first, uint64_t n) {
    // Fetched once and kept, so that all segments of a run are built from the same seed.
    static const uint64_t seed = kx::testkit::test_seed();
    // The generator starts anew for each segment from its first number. Two calls with the same
    // `first` therefore give the same documents, even in different indexes, which the test of
    // inconsistent frequencies relies on.
    std::mt19937_64 rng(seed + first);
    std::vector<CompactDoc> docs;
    for (uint64_t i = 0; i < n; ++i) docs.push_back(make_doc(first + i, rng));
    return write_docs(index, docs);
  }

  static Segment write_docs(const index::Index& index, std::span<const CompactDoc> docs) {
    Segment segment = new_segment(index);
    auto writer = SegmentWriter::for_segment(16'666'666, segment);
    EXPECT_THAT(writer, IsOk());
    // Raised before use, so the documents get 1, 2, 3 and so on.
    Opstamp opstamp = 0;
    for (const CompactDoc& doc : docs) EXPECT_THAT(writer->add_document({++opstamp, doc}), IsOk());
    EXPECT_THAT(std::move(writer).value().finalize(), IsOk());
    // The local segment still says 0 documents, so the count is put on the one returned. Documents
    // get their ids in the order of `docs`, which is why tests can name deletions by position.
    return std::move(segment).with_max_doc(static_cast<uint32_t>(docs.size()));
  }

  // The segment with these documents deleted through a delete file.
  static Segment with_deletes(const Segment& segment, std::span<const DocId> deleted) {
    // No delete file is written for an empty list. The segment stays one without deletions, which
    // the merger maps as Stacked.
    if (deleted.empty()) return segment;
    auto meta = index::testutil::write_deletes(segment, deleted, 7);
    EXPECT_THAT(meta, IsOk());
    // The deletions live in the new metadata, so just the returned segment shows them. The one
    // passed in still opens with all its documents.
    return segment.index().segment(std::move(meta).value());
  }

  static SegmentReader open(const Segment& segment) {
    auto reader = SegmentReader::open(segment);
    EXPECT_THAT(reader, IsOk());
    return std::move(reader).value();
  }

  // Merges the readers into a new segment of the index; the merged segment.
  static KestrixResult<Segment> merge(const index::Index& index,
                                      std::vector<SegmentReader> readers) {
    // The merger is opened before the new segment exists, so sources it refuses here leave no
    // files of a merged segment behind. Each KX_TRY hands its error to the caller, which is how
    // the tests of damaged sources get to see it.
    KX_TRY(IndexMerger merger, IndexMerger::open(index.schema(), std::move(readers)));
    Segment merged = new_segment(index);
    KX_TRY(SegmentSerializer serializer, SegmentSerializer::for_segment(merged));
    // Uses up both the merger and the serializer; a second merge needs new ones. The count it
    // returns is that of the surviving documents.
    KX_TRY(const uint32_t num_docs, std::move(merger).write(std::move(serializer)));
    return std::move(merged).with_max_doc(num_docs);
  }

  // Merges, reopens the result and compares it with the sources.
  static std::optional<Segment> merge_and_check(const index::Index& index,
                                                const std::vector<SegmentReader>& sources) {
    // merge takes its readers by value, so `sources` is copied here and can still be read for the
    // expected view afterwards.
    auto merged = merge(index, sources);
    EXPECT_THAT(merged, IsOk());
    // The failure is already recorded; leaving early keeps the code below from reading a value
    // that is not there. Callers check for the empty optional.
    if (merged.is_err()) return std::nullopt;
    const SegmentReader reader = open(*merged);
    // Walks the reopened segment on its own account before its contents are compared, so a segment
    // that cannot be read through is reported as such.
    EXPECT_THAT(index::testutil::walk_segment(reader), IsOk());
    expect_same(view_of(reader), expected_merge(sources));
    return std::move(merged).value();
  }

  // A new fixture object is made for each test, so no test finds the files of another here.
  TempDir tmp_;
};

// ---------------------------------------------------------------------------
// The merged segment against its sources.

TEST_F(MergerTest, MergedSegmentHoldsTheSurvivingDocumentsOfItsSources) {
  struct Source {
    uint64_t num_docs;
    std::vector<DocId> deleted;
    bool custom_alive_set = false;  // the deletions as a custom set, not a file
  };
  struct Case {
    const char* name;
    index::IndexSettings settings;
    std::vector<Source> sources;
    MappingType mapping;
  };
  // The surviving counts are the sums less the deletions: the case with deletions in every source
  // has 293 + 257 + 139 = 689. A custom set that deletes nothing still expects Stacked, so the
  // mapping type depends on whether documents are gone and not on whether an alive set was given.
  const Case cases[] = {
      {"two without deletions", small_blocks(), {{3, {}}, {2, {}}}, MappingType::Stacked},
      {"one with 1 and 3 deleted",
       small_blocks(store::Compressor::None, false),
       {{5, {1, 3}}, {4, {}}},
       MappingType::StackedWithDeletions},
      {"skip blocks and deletions in every source",
       small_blocks(),
       {{300, {0, 5, 127, 128, 129, 200, 299}}, {260, {1, 2, 3}}, {140, {139}}},
       MappingType::StackedWithDeletions},
      {"custom alive sets",
       small_blocks(store::Compressor::Lz4, false),
       {{40, {0, 39}, true}, {30, {}}, {20, {4, 5, 6}, true}},
       MappingType::StackedWithDeletions},
      {"a custom set that deletes nothing",
       small_blocks(),
       {{8, {}, true}, {9, {}}},
       MappingType::Stacked},
      {"a single source", small_blocks(), {{150, {10, 20, 30}}}, MappingType::StackedWithDeletions},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const index::Index index = create(tmp.path(), c.settings);
    std::vector<SegmentReader> sources;
    // Document numbers run on across the sources, so their "onlyN" words differ while the common
    // words are shared. The merge thus meets both terms of one source and terms of several.
    uint64_t first = 0;
    uint32_t alive = 0;
    for (const Source& s : c.sources) {
      Segment segment = write(index, first, s.num_docs);
      first += s.num_docs;
      // Holds as long as a case lists each deleted id once and within the source's range.
      alive += static_cast<uint32_t>(s.num_docs - s.deleted.size());
      if (s.custom_alive_set) {
        // The segment itself has no delete file here; the deletions exist in this reader alone.
        // The merge has to take them from the reader it is given and not from the files.
        auto reader = SegmentReader::open_with_custom_alive_set(
            segment, fastfield::AliveBitSet::for_test_from_deleted_docs(
                         s.deleted, static_cast<uint32_t>(s.num_docs)));
        ASSERT_THAT(reader, IsOk());
        sources.push_back(std::move(reader).value());
      } else {
        sources.push_back(open(with_deletes(segment, s.deleted)));
      }
    }
    // Opened just to look at its numbers. merge_and_check opens another from the same readers,
    // because writing uses a merger up.
    auto merger = IndexMerger::open(index.schema(), sources);
    ASSERT_THAT(merger, IsOk());
    EXPECT_EQ(merger->max_doc(), alive);
    const SegmentDocIdMapping mapping = merger->get_doc_id_from_concatenated_data();
    EXPECT_EQ(mapping.mapping_type(), c.mapping);
    EXPECT_EQ(mapping.num_docs(), alive);

    const std::optional<Segment> merged = merge_and_check(index, sources);
    ASSERT_TRUE(merged.has_value());
    const SegmentReader reader = open(*merged);
    EXPECT_EQ(reader.max_doc(), alive);
    EXPECT_EQ(reader.num_docs(), alive);
    auto store = reader.store_reader(1);
    ASSERT_THAT(store, IsOk());
    // With 689 survivors, document 688 is there and 689 is not, which pins the end of the store.
    EXPECT_THAT(store->document_bytes(alive - 1), IsOk());
    EXPECT_FALSE(store->document_bytes(alive).is_ok());
    // The field without terms has its sections in all three files.
    for (SegmentComponent component :
         {SegmentComponent::Terms, SegmentComponent::Postings, SegmentComponent::Positions}) {
      auto file = merged->open_read(component);
      ASSERT_THAT(file, IsOk());
      auto composite = directory::CompositeFile::open(*file);
      ASSERT_THAT(composite, IsOk());
      EXPECT_TRUE(composite->open_read(UNUSED.field_id()).has_value());
    }
  }
}

TEST_F(MergerTest, NumberingFollowsMergeOrderOverAliveDocuments) {
  const index::Index index = create();
  const Segment first = write(index, 0, 3);
  const Segment second = with_deletes(write(index, 3, 5), std::vector<DocId>{1, 3});
  const Segment third = write(index, 8, 2);
  auto merger = IndexMerger::open(index.schema(), {open(first), open(second), open(third)});
  ASSERT_THAT(merger, IsOk());
  const SegmentDocIdMapping mapping = merger->get_doc_id_from_concatenated_data();
  // Pairs of source position and old document id; the place in the list is the new id. The second
  // source keeps 0, 2 and 4 of its five documents, which become 3, 4 and 5, and the third source
  // goes on at 6.
  const std::vector<DocAddress> expected = {{0, 0}, {0, 1}, {0, 2}, {1, 0},
                                            {1, 2}, {1, 4}, {2, 0}, {2, 1}};
  EXPECT_THAT(mapping.new_to_old(), testing::ElementsAreArray(expected));
  // One entry per source in merge order, empty for a source without deletions, so the position
  // alone tells which source a set belongs to.
  ASSERT_EQ(mapping.alive_bitsets().size(), 3u);
  EXPECT_FALSE(mapping.alive_bitsets()[0].has_value());
  EXPECT_TRUE(mapping.alive_bitsets()[1].has_value());
  EXPECT_FALSE(mapping.alive_bitsets()[2].has_value());
}

TEST_F(MergerTest, TermsAreRecountedOverAliveDocuments) {
  const index::Index index = create();
  std::mt19937_64 rng(1);
  std::vector<CompactDoc> docs;
  // These three take ids 0 to 2, so the titles added next are documents 3, 4 and 5 of the segment.
  for (uint64_t n = 0; n < 3; ++n) docs.push_back(make_doc(n, rng));
  // "gone" only in document 0, "kept" in documents 0 and 1.
  for (const char* title : {"gone kept", "kept", "other"}) {
    CompactDoc doc = CompactDoc::with_capacity();
    ASSERT_THAT(doc.add_value(TITLE, OwnedValue::str(title)), IsOk());
    docs.push_back(std::move(doc));
  }
  // Deletes the generated document with "only0" and the one titled "gone kept". That leaves "gone"
  // with no document and brings "kept" from two down to one.
  const Segment segment = with_deletes(write_docs(index, docs), std::vector<DocId>{0, 3});
  // The second source starts at number 10 to stay clear of "only0" and "only1"; it adds nothing to
  // the four terms checked.
  auto merged = merge(index, {open(segment), open(write(index, 10, 2))});
  ASSERT_THAT(merged, IsOk());
  const SegmentReader reader = open(*merged);
  auto inverted = reader.inverted_index(TITLE);
  ASSERT_THAT(inverted, IsOk());
  // A term that is not in the dictionary counts 0 and is not an error, so this also holds for
  // terms the merge has dropped.
  EXPECT_THAT((*inverted)->doc_freq(schema::Term::from_field_text(TITLE, "gone")), IsOkAndEq(0u));
  EXPECT_THAT((*inverted)->doc_freq(schema::Term::from_field_text(TITLE, "kept")), IsOkAndEq(1u));
  EXPECT_THAT((*inverted)->doc_freq(schema::Term::from_field_text(TITLE, "only0")), IsOkAndEq(0u));
  EXPECT_THAT((*inverted)->doc_freq(schema::Term::from_field_text(TITLE, "only1")), IsOkAndEq(1u));
}

TEST_F(MergerTest, TokenTotalsAreEstimatedFromTheAliveDocuments) {
  const index::Index index = create();
  // 10 documents of 100 tokens in "plain" (no norms) and "body" (norms),
  // 30 + i tokens in "title".
  std::vector<CompactDoc> docs;
  uint64_t title_alive_tokens = 0;
  // Titles have 30 to 39 words. The first three, the ones left alive in the second source, have 30
  // + 31 + 32 = 93.
  for (uint64_t i = 0; i < 10; ++i) {
    std::string hundred;
    for (int w = 0; w < 100; ++w) hundred += "w" + std::to_string(w % 9) + " ";
    std::string title;
    for (uint64_t w = 0; w < 30 + i; ++w) title += "t ";
    if (i < 3) title_alive_tokens += 30 + i;
    CompactDoc doc = CompactDoc::with_capacity();
    ASSERT_THAT(doc.add_value(PLAIN, OwnedValue::str(hundred)), IsOk());
    ASSERT_THAT(doc.add_value(BODY, OwnedValue::str(hundred)), IsOk());
    ASSERT_THAT(doc.add_value(TITLE, OwnedValue::str(title)), IsOk());
    docs.push_back(std::move(doc));
  }
  // The same documents are written twice, so the two sources differ in their deletions alone: this
  // one gives its full totals, the other an estimate.
  const Segment full = write_docs(index, docs);
  const Segment three_alive =
      with_deletes(write_docs(index, docs), std::vector<DocId>{3, 4, 5, 6, 7, 8, 9});
  auto merged = merge(index, {open(full), open(three_alive)});
  ASSERT_THAT(merged, IsOk());
  const SegmentReader reader = open(*merged);
  // Reads the total recorded for the field in the merged segment, not one counted from its
  // postings.
  auto tokens = [&](Field field) {
    auto inverted = reader.inverted_index(field);
    EXPECT_THAT(inverted, IsOk());
    return (*inverted)->total_num_tokens();
  };
  // Without norms: 1000 × 3 / 10 = 300 for the source with deletions.
  EXPECT_EQ(tokens(PLAIN), 1000u + 300u);
  // With norms: the lengths of the alive documents (exact below 40).
  EXPECT_EQ(tokens(BODY),
            1000u + 3 * fieldnorm::FIELDNORM_ID_TO_LENGTH[fieldnorm::length_to_fieldnorm_id(100)]);
  // The full source gives 10 × 30 + 45 = 345 and the other 93, so 438 in all. For "body" the
  // deleted source's length of 100 goes through the norm code and back first, which may round it.
  EXPECT_EQ(tokens(TITLE), (300u + 45u) + title_alive_tokens);
}

// The best (fieldnorm id, term frequency) of every block of every term of
// the field, as block-max scoring reads them.
std::map<std::string, std::vector<std::pair<uint8_t, uint32_t>>> block_maxima(
    const SegmentReader& reader, Field field) {
  std::map<std::string, std::vector<std::pair<uint8_t, uint32_t>>> maxima;
  auto inverted = reader.inverted_index(field);
  EXPECT_THAT(inverted, IsOk());
  auto stream = (*inverted)->terms().stream();
  EXPECT_THAT(stream, IsOk());
  while (stream->advance()) {
    // Frequencies are asked for because the block information compared below includes a term
    // frequency.
    auto blocks = (*inverted)->read_block_postings_from_terminfo(stream->value(),
                                                                 IndexRecordOption::WithFreqs);
    EXPECT_THAT(blocks, IsOk());
    auto& list = maxima[std::string(stream->key().begin(), stream->key().end())];
    // A block without documents marks the end of the list. The block information belongs to the
    // current block, so it is read before moving on.
    for (; !blocks->docs().empty(); blocks->advance()) {
      const postings::BlockInfo& info = blocks->skip_reader().block_info();
      list.emplace_back(info.block_wand_fieldnorm_id, info.block_wand_term_freq);
    }
  }
  return maxima;
}

// Block maxima are computed again from the merged segment's own norms and
// statistics: they equal those of a segment written directly from the
// surviving documents.
TEST_F(MergerTest, BlockMaximaAreThoseOfTheMergedSegment) {
  const index::Index index = create();
  std::mt19937_64 rng(3);
  std::vector<CompactDoc> docs;
  for (uint64_t n = 0; n < 1000; ++n) docs.push_back(make_doc(n, rng));
  // All of these lie below 600, where the first segment ends. The same numbers therefore serve as
  // document ids in that segment and as positions in `docs` further down.
  const std::vector<DocId> deleted = {3, 100, 101, 200, 400, 599};
  const Segment first = with_deletes(write_docs(index, std::span(docs).first(600)), deleted);
  const Segment second = write_docs(index, std::span(docs).subspan(600));
  std::vector<CompactDoc> alive;
  for (size_t n = 0; n < docs.size(); ++n) {
    if (std::find(deleted.begin(), deleted.end(), n) == deleted.end()) alive.push_back(docs[n]);
  }
  // Written in one go from the 594 + 400 = 994 survivors in merge order. Documents get the same
  // ids as in the merged segment, so the blocks of each term begin and end at the same documents
  // and can be compared one by one.
  const SegmentReader direct = open(write_docs(index, alive));
  auto merged = merge(index, {open(first), open(second)});
  ASSERT_THAT(merged, IsOk());
  const SegmentReader reader = open(*merged);
  // The two fields with both norms and term frequencies in plain text, the two values a block
  // maximum is made of.
  for (Field field : {TITLE, BODY}) {
    SCOPED_TRACE(field.field_id());
    const auto expected = block_maxima(direct, field);
    // Terms of the common words span several blocks.
    ASSERT_GT(expected.at("alpha").size(), 1u);
    EXPECT_EQ(block_maxima(reader, field), expected);
  }
}

// Stored blocks of a source are copied unchanged only when it has no
// deletion, 6 blocks or more and the merged store's compressor.
TEST_F(MergerTest, StoresAreStackedOnlyWhenLargeUndeletedAndOfTheSameCompressor) {
  struct Case {
    const char* name;
    store::Compressor written_with;  // the big source's compressor
    bool dedicated_thread;
    uint64_t big_docs;
    std::vector<DocId> deleted;
    bool stacked;
  };
  // Documents of 110 stored bytes: blocks of 256 bytes close with 3.
  auto docs = [](uint64_t first, uint64_t n) {
    // Padding each title to exactly 100 characters makes all documents the same size, whatever the
    // number in front. Two documents take 220 bytes and stay below 256, the third brings 330 and
    // closes the block.
    std::vector<CompactDoc> out;
    for (uint64_t i = first; i < first + n; ++i) {
      std::string title = "w" + std::to_string(i) + " ";
      title.resize(100, 'x');
      CompactDoc doc = CompactDoc::with_capacity();
      EXPECT_THAT(doc.add_value(TITLE, OwnedValue::str(title)), IsOk());
      EXPECT_THAT(doc.add_value(COUNT, OwnedValue::u64(i)), IsOk());
      out.push_back(std::move(doc));
    }
    return out;
  };
  // Each case that is not stacked breaks a single condition. The one with a deletion has 19
  // documents in seven blocks and 18 survivors, so it is not its size that rules out the copy.
  const Case cases[] = {
      {"6 blocks", store::Compressor::Lz4, true, 18, {}, true},
      {"6 blocks, no compressor thread", store::Compressor::Lz4, false, 18, {}, true},
      {"5 blocks", store::Compressor::Lz4, true, 15, {}, false},
      {"6 blocks under none", store::Compressor::None, true, 18, {}, false},
      {"6 blocks with a deletion", store::Compressor::Lz4, true, 19, {18}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // The one document of this source comes first in the merge. Were the big source's documents
    // added again, they would share its block and all later block borders would move, so a copy
    // and a rewrite give different bytes.
    const Segment small = write_docs(
        create(tmp.path(), small_blocks(c.written_with, c.dedicated_thread)), docs(0, 1));
    const Segment big = with_deletes(write_docs(small.index(), docs(1, c.big_docs)), c.deleted);
    // The merge writes with lz4 whatever the sources used.
    auto metas = small.index().load_metas();
    ASSERT_THAT(metas, IsOk());
    // Changes the settings in the saved metadata, while the stores already written keep the
    // compressor they have. The index is opened again below so that the new settings are the ones
    // in force for the merge.
    metas->index_settings = small_blocks(store::Compressor::Lz4, c.dedicated_thread);
    ASSERT_THAT(index::save_metas(*metas, small.index().directory()), IsOk());
    auto reopened = index::Index::open_existing(tmp.path());
    ASSERT_THAT(reopened, IsOk());
    const index::Index& index = *reopened;
    // The metadata carries the deletions over to the reopened index, so the big source keeps its
    // deleted document there.
    const std::vector<SegmentReader> sources = {open(index.segment(small.meta())),
                                                open(index.segment(big.meta()))};

    auto big_store = sources[1].store_reader(1);
    ASSERT_THAT(big_store, IsOk());
    size_t num_blocks = 0;
    // There is one checkpoint per stored block, so counting them counts the blocks.
    for (auto checkpoints = big_store->skip_index().checkpoints(); checkpoints.advance();) {
      ++num_blocks;
    }
    // Rounds up a third of the documents: 18 give 6, 15 give 5 and 19 give 7. If the size of a
    // document changed, this would fail before the cases quietly tested something else.
    EXPECT_EQ(num_blocks, (c.big_docs + 2) / 3);

    // Both ways of merging must give the same documents, so the contents are checked before the
    // raw bytes.
    const std::optional<Segment> merged_segment = merge_and_check(index, sources);
    ASSERT_TRUE(merged_segment.has_value());
    const SegmentReader merged = open(*merged_segment);
    auto small_store = sources[0].store_reader(1);
    auto merged_store = merged.store_reader(1);
    ASSERT_THAT(small_store, IsOk());
    ASSERT_THAT(merged_store, IsOk());
    auto big_bytes = big_store->block_data().read_bytes();
    auto small_bytes = small_store->block_data().read_bytes();
    auto merged_bytes = merged_store->block_data().read_bytes();
    ASSERT_THAT(big_bytes, IsOk());
    ASSERT_THAT(small_bytes, IsOk());
    ASSERT_THAT(merged_bytes, IsOk());
    // Stacked: the small source's block closed, then the big one's blocks.
    std::vector<uint8_t> stacked(small_bytes->as_span().begin(), small_bytes->as_span().end());
    stacked.insert(stacked.end(), big_bytes->as_span().begin(), big_bytes->as_span().end());
    const std::span<const uint8_t> actual = merged_bytes->as_span();
    // Compared as true or false so that it works both ways: a case that must not be stacked fails
    // if the bytes turn out to be a plain join of the two sources.
    EXPECT_EQ(std::vector<uint8_t>(actual.begin(), actual.end()) == stacked, c.stacked);
  }
}

// The index writer going away stops a running merge at its next term or
// store, or at the next file of the checksum pass before it; the merge
// reports it and its files are dropped.
TEST_F(MergerTest, RequestedStopEndsTheWrite) {
  const index::Index index = create();
  const Segment first = write(index, 0, 30);
  const Segment second = write(index, 30, 20);
  {
    std::stop_source stop;
    // The same call with the same segments passes before the stop is requested, so the error below
    // comes from the stop and not from the files.
    EXPECT_THAT(verify_source_checksums({first, second}, stop.get_token()), IsOk());
    stop.request_stop();
    EXPECT_THAT(verify_source_checksums({first, second}, stop.get_token()),
                IsErrWithText("Internal error: 'the merge was stopped before it finished'"));
  }
  auto merger = IndexMerger::open(index.schema(), {open(first), open(second)});
  ASSERT_THAT(merger, IsOk());
  auto serializer = SegmentSerializer::for_segment(new_segment(index));
  ASSERT_THAT(serializer, IsOk());
  std::stop_source stop;
  // Requested before the write begins, so the outcome does not depend on timing between threads.
  stop.request_stop();
  EXPECT_THAT(std::move(merger).value().write(std::move(serializer).value(), stop.get_token()),
              IsErrWithText("Internal error: 'the merge was stopped before it finished'"));
}

TEST(MergedDocCountTest, RefusesTwoToThe31DocumentsOrMore) {
  // Zero documents is an accepted count. The largest allowed is 2^31 - 1; one more is refused with
  // a message that names the count.
  EXPECT_THAT(check_merged_doc_count(0), IsOkAndEq(0u));
  EXPECT_THAT(check_merged_doc_count(2147483647), IsOkAndEq(2147483647u));
  EXPECT_THAT(check_merged_doc_count(2147483648),
              IsErrWithText("An invalid argument was passed: 'The segment resulting from this "
                            "merge would have 2147483648 docs,which exceeds the limit "
                            "2147483648.'"));
  // The lower 32 bits of this count are all zero. A check made after narrowing to 32 bits would
  // take it for an empty segment and let it through.
  EXPECT_THAT(check_merged_doc_count(uint64_t{5} << 32),
              IsErrContaining("would have 21474836480 docs"));
}

// ---------------------------------------------------------------------------
// Damaged and inconsistent sources.

class MergerErrorTest : public MergerTest {
 protected:
  // A twin index of another schema in its own folder, for its segment files.
  index::Index twin(schema::Schema schema) {
    // Placed in a folder of its own because the fixture's folder holds the index under test. All
    // twins of a test would share this folder, so one per test.
    auto created = index::IndexBuilder()
                       .with_schema(std::move(schema))
                       .with_settings(small_blocks())
                       .create_index(twin_tmp_.path());
    EXPECT_THAT(created, IsOk());
    return std::move(created).value();
  }

  // Replaces component files of `target` by those of `source`.
  static void transplant(const Segment& source, const Segment& target,
                         std::initializer_list<SegmentComponent> components) {
    // Overwrites the files in place, so it has to run before a reader of `target` is opened. A
    // failed ASSERT here leaves this helper alone, not the test that called it.
    for (SegmentComponent component : components) {
      auto body = index::testutil::read_component(source, component);
      ASSERT_THAT(body, IsOk());
      ASSERT_THAT(index::testutil::replace_component(target, component, *body), IsOk());
    }
  }

  TempDir twin_tmp_;
};

TEST_F(MergerErrorTest, SourceWithoutTheNormsOfAFieldIsASchemaError) {
  const index::Index index = create();
  const Segment sound = write(index, 0, 4);
  const Segment damaged = write(index, 4, 4);
  // The twin holds the same four documents and differs just in that "title" records no norms. The
  // norms file put in place is sound in itself and lacks one field, which the merger notices when
  // it looks that field up.
  transplant(write(twin(merge_schema(IndexRecordOption::WithFreqs, false)), 4, 4), damaged,
             {SegmentComponent::FieldNorms});
  EXPECT_THAT(merge(index, {open(sound), open(damaged)}),
              IsErrWithText("Schema error: 'Field norm not found for field \"title\". Was the "
                            "field set to record norm during indexing?'"));
}

TEST_F(MergerErrorTest, TermWithFrequenciesInOneSourceOnlyIsDataCorruption) {
  const index::Index index = create();
  const Segment sound = write(index, 0, 4);
  // The same starting number gives the same words, so every "body" term is present in both sources
  // and the merge has to join a list with frequencies and one without.
  const Segment basic = write(index, 0, 4);  // the same terms
  // The three files move together, as the entries in the term dictionary point into the other two;
  // a mixed set would fail for another reason than the one tested.
  transplant(write(twin(merge_schema(IndexRecordOption::Basic)), 0, 4), basic,
             {SegmentComponent::Terms, SegmentComponent::Postings, SegmentComponent::Positions});
  auto merged = merge(index, {open(sound), open(basic)});
  ASSERT_FALSE(merged.is_ok());
  ASSERT_TRUE(merged.error().is<KestrixError::DataCorruption>()) << merged.error().debug();
  EXPECT_THAT(merged, IsErrContaining("Term freqs are inconsistent across segments"));
}

// A store of fewer documents than its segment, or of more, would shift the
// merged store's later documents, stacked or re-added.
TEST_F(MergerErrorTest, StoreOfAnotherDocumentCountIsDataCorruption) {
  struct Case {
    uint64_t store_docs;
    std::vector<DocId> deleted;
    const char* text;
  };
  // Each count is tried with and without a deletion. A store of five holds one document more than
  // its segment and is found by comparing the counts; a store of three runs out before the
  // segment's fourth document is reached.
  const Case cases[] = {
      {5, {}, "holds 5 documents, the segment 4"},
      {5, {1}, "holds 5 documents, the segment 4"},
      {3, {}, "the current checkpoint in the doc store iterator is none, this should never happen"},
      {3,
       {0},
       "the current checkpoint in the doc store iterator is none, this should never happen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.store_docs) + " stored, " + std::to_string(c.deleted.size()) +
                 " deleted");
    TempDir tmp;
    const index::Index index = create(tmp.path());
    const Segment sound = write(index, 0, 4);
    const Segment damaged = write(index, 4, 4);
    // The store comes from other documents, numbered from 8, which does not matter here: the merge
    // cannot tell and should fail on their number alone.
    transplant(write(index, 8, c.store_docs), damaged, {SegmentComponent::Store});
    auto merged = merge(index, {open(sound), open(with_deletes(damaged, c.deleted))});
    ASSERT_FALSE(merged.is_ok());
    EXPECT_TRUE(merged.error().is<KestrixError::DataCorruption>()) << merged.error().debug();
    EXPECT_THAT(merged, IsErrContaining(c.text));
  }
}

// Every byte of every component of a small source flipped in turn: the merge
// fails or succeeds, it never crashes or reads outside the bytes.
TEST_F(MergerErrorTest, DamagedSourcesGiveErrorsNotCrashes) {
  const index::Index index = create(small_blocks(store::Compressor::Lz4, false));
  const Segment sound = write(index, 0, 3);
  const Segment victim = write(index, 3, 2);
  size_t failures = 0;
  size_t merges = 0;
  for (SegmentComponent component :
       {SegmentComponent::Terms, SegmentComponent::Postings, SegmentComponent::Positions,
        SegmentComponent::FieldNorms, SegmentComponent::Store, SegmentComponent::FastFields}) {
    auto body = index::testutil::read_component(victim, component);
    ASSERT_THAT(body, IsOk());
    // At most about 40 flips per file keep the test quick.
    const size_t stride = std::max<size_t>(1, body->size() / 40);
    for (size_t at = 0; at < body->size(); at += stride) {
      SCOPED_TRACE(victim.relative_path(component).string() + " byte " + std::to_string(at));
      // Each flip starts from the sound bytes read above, so exactly one byte is wrong at a time
      // and the failing position is the one in the trace.
      ASSERT_THAT(
          index::testutil::replace_component(
              victim, component, kx::testkit::flip_byte(*body, static_cast<std::ptrdiff_t>(at))),
          IsOk());
      auto reader = SegmentReader::open(victim);
      // Damage that already stops the segment from opening never reaches the merger, so it counts
      // neither as a merge nor as a failure.
      if (reader.is_err()) continue;
      ++merges;
      auto merged = merge(index, {open(sound), std::move(reader).value()});
      // Either outcome is accepted. A flipped byte may change a value without breaking the format,
      // so a successful merge is not compared with the sources.
      if (merged.is_err()) {
        ++failures;
        continue;
      }
      // What was merged opens again.
      auto reopened = SegmentReader::open(*merged);
      ASSERT_THAT(reopened, IsOk());
    }
    // Puts the sound file back before the next component is damaged. Otherwise later merges could
    // fail on the earlier file and tell nothing about the current one.
    ASSERT_THAT(index::testutil::replace_component(victim, component, *body), IsOk());
  }
  // Guards the test itself: if every damaged segment were refused at opening, or no damage ever
  // reached the merge as an error, the loop would pass without having tested much.
  EXPECT_GT(merges, 0u);
  EXPECT_GT(failures, 0u);
}

TEST_F(MergerErrorTest, FailedWritesAreIoErrors) {
  using directory::testutil::FaultOp;
  for (SegmentComponent component :
       {SegmentComponent::FieldNorms, SegmentComponent::Terms, SegmentComponent::Postings,
        SegmentComponent::Positions, SegmentComponent::Store, SegmentComponent::FastFields}) {
    TempDir tmp;
    // Created in a plain way first and then opened again through the faulty directory, so that the
    // index's later file access goes through it.
    ASSERT_THAT(index::IndexBuilder()
                    .with_schema(merge_schema())
                    .with_settings(small_blocks())
                    .create_index(tmp.path()),
                IsOk());
    directory::testutil::FaultyDirectory faulty(tmp.path());
    index::SegmentMetaInventory inventory;
    // The managed directory gets a clone while `faulty` stays here to take the fault later. This
    // works because a fault injected into one is seen by the other.
    auto managed = directory::ManagedDirectory::wrap(faulty.box_clone());
    ASSERT_THAT(managed, IsOk());
    auto metas = index::load_metas(*managed, inventory);
    ASSERT_THAT(metas, IsOk());
    const index::Index index =
        index::Index::open_from_metas(std::move(managed).value(), *metas, inventory);
    // Written and opened before any fault is set, so the sources are sound and just the merge can
    // fail.
    const std::vector<SegmentReader> sources = {open(write(index, 0, 40)),
                                                open(write(index, 40, 30))};
    auto merger = IndexMerger::open(index.schema(), sources);
    ASSERT_THAT(merger, IsOk());
    const Segment merged = new_segment(index);
    SCOPED_TRACE(merged.relative_path(component).string());
    // Made before the fault is injected, so that the error has to come out of the merge's own
    // write and not out of setting up its files.
    auto serializer = SegmentSerializer::for_segment(merged);
    ASSERT_THAT(serializer, IsOk());
    // Just the one component of the merged segment is hit, by its path. Each kind of file gets its
    // turn, which shows that no part of the merge swallows a failed write.
    faulty.inject(
        {.op = FaultOp::Write, .and_later = true, .path = merged.relative_path(component)});
    auto written = std::move(merger).value().write(std::move(serializer).value());
    ASSERT_FALSE(written.is_ok());
    // The kind of error has to survive on its way up, also for the store, which these settings
    // give a thread of its own.
    EXPECT_TRUE(written.error().is<KestrixError::IoError>()) << written.error().debug();
  }
}

}  // namespace
}  // namespace kestrix::indexer
