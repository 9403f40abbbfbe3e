/*
 * Builds small indexes on disk in temporary directories, opens their segments through
 * SegmentReader, and checks what it returns for intact files and which error it gives for damaged
 * ones. The documents are computed from their number alone, so expected counts, positions and ids
 * can be worked out by hand. Damage tests follow one order: write the segments, record deletions
 * if needed, change a component file, then open a fresh reader and walk it. An error may surface
 * at opening or only while walking, so those tests treat both steps as one outcome. The log sink
 * is the one piece of process-wide state that is swapped, by the caching test.
 */
#include "kestrix/index/segment_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "kestrix/directory/composite_file.h"
#include "kestrix/index/segment_testing.h"
#include "kestrix/postings/block_segment_postings.h"
#include "kestrix/schema/document/stored_document.h"
#include "kestrix_common/bitset.h"
#include "kestrix_common/io.h"
#include "kx/debug.h"
#include "kx/log.h"
#include "kx/testkit/damage.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix::index {
namespace segment_reader_test {
namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;
using postings::SegmentPostings;
using schema::Field;
using schema::IndexRecordOption;
using schema::Term;
using schema::document::CompactDoc;
using schema::document::OwnedValue;
using testutil::TestIndex;

// These ids must match the order in which test_schema adds the fields, because the tests address
// fields by these constants and never look them up by name. Inserting a field in the middle of the
// schema means renumbering the ones after it.
const Field TITLE(0);   // text with positions, stored
const Field BODY(1);    // text with frequencies
const Field COUNT(2);   // u64: indexed, norms, fast, stored
const Field NOTE(3);    // text, stored only
const Field UNUSED(4);  // text with positions, in no document
const Field SCORE(5);   // f64, fast only

// Each field has a different mix of indexing, norms, fast and stored options, so that one schema
// reaches both the full readers and the fallbacks for fields that lack a structure. Failures use
// EXPECT because the ASSERT macros return without a value and so do not compile in a function that
// returns one.
schema::Schema test_schema() {
  schema::SchemaBuilder builder;
  EXPECT_THAT(builder.add_text_field("title", {.indexing = schema::TextFieldIndexing{}.set_record(
                                                   IndexRecordOption::WithFreqsAndPositions),
                                               .stored = true}),
              IsOk());
  EXPECT_THAT(builder.add_text_field("body", {.indexing = schema::TextFieldIndexing{}.set_record(
                                                  IndexRecordOption::WithFreqs)}),
              IsOk());
  EXPECT_THAT(builder.add_u64_field(
                  "count", {.indexed = true, .fieldnorms = true, .fast = true, .stored = true}),
              IsOk());
  EXPECT_THAT(builder.add_text_field("note", {.stored = true}), IsOk());
  EXPECT_THAT(builder.add_text_field("unused", {.indexing = schema::TextFieldIndexing{}.set_record(
                                                    IndexRecordOption::WithFreqsAndPositions)}),
              IsOk());
  EXPECT_THAT(builder.add_f64_field("score", {.fast = true}), IsOk());
  return std::move(builder).build();
}

// Document d: title "doc<d mod 7> common" (+ " rare" when d is a multiple
// of 3), body "word<d mod 5>" twice (+ " late" from d = 290 on), count d,
// note "n", score d / 2.
std::vector<CompactDoc> test_docs(const schema::Schema& schema, uint32_t num_docs) {
  std::vector<CompactDoc> docs;
  for (uint32_t d = 0; d < num_docs; ++d) {
    // For d = 3 the title is "doc3 common rare", the body "word3 word3", the count 3 and the score
    // 1.5. Many expected numbers below follow from these moduli, so changing one shifts term
    // counts, token totals and document frequencies.
    const std::string word = "word" + std::to_string(d % 5);
    auto doc = testutil::make_doc(
        schema, {{"title", OwnedValue::str("doc" + std::to_string(d % 7) + " common" +
                                           (d % 3 == 0 ? " rare" : ""))},
                 {"body", OwnedValue::str(word + " " + word + (d >= 290 ? " late" : ""))},
                 {"count", OwnedValue::u64(d)},
                 {"note", OwnedValue::str("n")},
                 {"score", OwnedValue::f64(d / 2.0)}});
    EXPECT_THAT(doc, IsOk());
    docs.push_back(std::move(doc).value());
  }
  return docs;
}

// A test index whose segments have these document counts.
TestIndex make_index(const kx::testkit::TempDir& temp, std::vector<uint32_t> sizes) {
  auto index = TestIndex::create(temp.path(), test_schema());
  EXPECT_THAT(index, IsOk());
  // Segments are added in the order of the sizes, so sizes[i] describes the segment the tests
  // reach as segment i. Document numbering restarts at 0 in each one, which means the smaller
  // segment holds a prefix of the larger one's documents.
  for (uint32_t size : sizes) {
    EXPECT_THAT(index->add_segment(test_docs(index->schema(), size)), IsOk());
  }
  return std::move(index).value();
}

// Drains the cursor from its current document, so documents already passed are missing and the
// cursor is left at END_OF_DOCS. A cursor stopped by damage also reports END_OF_DOCS, so the list
// alone does not tell a complete read from a failed one; status() does.
std::vector<DocId> docs_of(SegmentPostings& postings) {
  std::vector<DocId> docs;
  for (DocId doc = postings.doc(); doc != END_OF_DOCS; doc = postings.advance()) {
    docs.push_back(doc);
  }
  return docs;
}

// Returns null when the error is of another kind. The pointer refers into the error itself, so the
// result that holds the error must outlive it.
const DataCorruption* corruption_of(const KestrixError& error) {
  const auto* variant = std::get_if<KestrixError::DataCorruption>(&error.kind());
  return variant == nullptr ? nullptr : &variant->corruption;
}

TEST(SegmentReaderTest, ReopensAWrittenSegmentWithEveryReader) {
  kx::testkit::TempDir temp;
  TestIndex index = make_index(temp, {300});
  auto reader = index.open_reader(0);
  ASSERT_THAT(reader, IsOk());
  EXPECT_EQ(reader->max_doc(), 300u);
  EXPECT_EQ(reader->num_docs(), 300u);
  EXPECT_EQ(reader->num_deleted_docs(), 0u);
  EXPECT_FALSE(reader->alive_bitset().has_value());
  EXPECT_EQ(reader->delete_opstamp(), std::nullopt);
  EXPECT_EQ(reader->segment_id(), index.segment_metas()[0].id());

  auto title = reader->inverted_index(TITLE);
  ASSERT_THAT(title, IsOk());
  EXPECT_EQ((*title)->record_option(), IndexRecordOption::WithFreqsAndPositions);
  // Each of the 300 titles has two tokens, and the 100 documents from 0 to 297 that are multiples
  // of 3 add "rare", giving 700.
  EXPECT_EQ((*title)->total_num_tokens(), 2 * 300u + 100u);
  // Seven "doc" terms from the modulus, plus "common" and "rare", make 9 distinct terms.
  EXPECT_EQ((*title)->terms().num_terms(), 7u + 2u);

  // "common": every document at position 1, in blocks and a tail.
  auto common = (*title)->read_postings(Term::from_field_text(TITLE, "common"),
                                        IndexRecordOption::WithFreqsAndPositions);
  ASSERT_THAT(common, IsOk());
  ASSERT_TRUE(common->has_value());
  EXPECT_EQ((*common)->doc_freq(), 300u);
  std::vector<uint32_t> positions;
  // Advancing one document at a time and comparing with the loop counter proves that no document
  // is skipped or repeated where a full block gives way to the next or to the tail.
  for (DocId doc = 0; doc < 300; ++doc) {
    ASSERT_EQ((*common)->doc(), doc);
    // The append call adds to the vector, so without this clear the positions of earlier documents
    // would pile up.
    positions.clear();
    (*common)->append_positions_with_offset(10, positions);
    // "common" is the second token, at position 1, and the offset of 10 is added to it, giving 11.
    ASSERT_EQ(positions, std::vector<uint32_t>{11});
    (*common)->advance();
  }
  EXPECT_EQ((*common)->doc(), END_OF_DOCS);
  EXPECT_THAT((*common)->status(), IsOk());
  EXPECT_THAT((*title)->doc_freq(Term::from_field_text(TITLE, "rare")), IsOkAndEq(100u));

  // Positions asked of a field with frequencies only: none.
  auto body = reader->inverted_index(BODY);
  ASSERT_THAT(body, IsOk());
  // Asking for more detail than the field records is not an error: the postings still open and
  // deliver frequencies. The first document with "word2" is 2, where the word stands twice.
  auto word2 = (*body)->read_postings(Term::from_field_text(BODY, "word2"),
                                      IndexRecordOption::WithFreqsAndPositions);
  ASSERT_THAT(word2, IsOk());
  ASSERT_TRUE(word2->has_value());
  EXPECT_EQ((*word2)->doc(), 2u);
  EXPECT_EQ((*word2)->term_freq(), 2u);
  positions.clear();
  (*word2)->append_positions_with_offset(0, positions);
  EXPECT_TRUE(positions.empty());

  auto count = reader->inverted_index(COUNT);
  ASSERT_THAT(count, IsOk());
  EXPECT_EQ((*count)->record_option(), IndexRecordOption::Basic);
  // The same leniency on a numeric field: it records document ids only, yet a request for
  // frequencies succeeds. Counts equal document numbers, so the value 42 occurs in document 42
  // alone.
  auto count42 =
      (*count)->read_postings(Term::from_field_u64(COUNT, 42), IndexRecordOption::WithFreqs);
  ASSERT_THAT(count42, IsOk());
  ASSERT_TRUE(count42->has_value());
  EXPECT_EQ(docs_of(**count42), std::vector<DocId>{42});

  auto norms = reader->fieldnorm_reader(TITLE);
  ASSERT_THAT(norms, IsOk());
  // Norms give the token count of the title: "doc1 common" has 2, while "doc3 common rare" has 3.
  EXPECT_EQ(norms->length_for_doc(1), 2u);
  EXPECT_EQ(norms->length_for_doc(3), 3u);

  auto store = reader->store_reader(100);
  ASSERT_THAT(store, IsOk());
  auto bytes = store->document_bytes(5);
  ASSERT_THAT(bytes, IsOk());
  auto stored = schema::document::read_stored_document(bytes->as_span(), store->version());
  ASSERT_THAT(stored, IsOk());
  std::vector<std::string> titles;
  // The stored document also carries other stored fields such as count and note, so only title
  // entries are collected. Comparing the whole vector also catches a title stored twice.
  for (const auto& [field, value] : stored->entries()) {
    const auto view = value.as_value();
    if (field == TITLE) titles.emplace_back(view.as_leaf()->str());
  }
  EXPECT_EQ(titles, std::vector<std::string>{"doc5 common"});

  auto column = reader->fast_fields().u64_lenient_for_type(std::nullopt, "count");
  ASSERT_THAT(column, IsOk());
  ASSERT_TRUE(column->has_value());
  // The lookup is lenient about type, so the column type it returns is checked separately to show
  // that the values were written as u64.
  EXPECT_EQ((*column)->second, kestrix_columnar::ColumnType::U64);
  std::vector<uint64_t> values;
  (*column)->first.values_for_doc(7, values);
  EXPECT_EQ(values, std::vector<uint64_t>{7});

  EXPECT_THAT(testutil::walk_segment(*reader), IsOk());
}

// A term missing from the dictionary is an ordinary answer at each level: no term info, a document
// frequency of 0, and no postings. Errors are kept for data that cannot be read.
TEST(SegmentReaderTest, AbsentTermsGiveNoneNotAnError) {
  kx::testkit::TempDir temp;
  TestIndex index = make_index(temp, {10});
  auto reader = index.open_reader(0);
  ASSERT_THAT(reader, IsOk());
  auto title = reader->inverted_index(TITLE);
  ASSERT_THAT(title, IsOk());
  const Term absent = Term::from_field_text(TITLE, "absent");
  EXPECT_THAT((*title)->get_term_info(absent), IsOkAndEq(std::nullopt));
  EXPECT_THAT((*title)->doc_freq(absent), IsOkAndEq(0u));
  auto postings = (*title)->read_postings(absent, IndexRecordOption::Basic);
  ASSERT_THAT(postings, IsOk());
  EXPECT_FALSE(postings->has_value());
}

// Starts from a valid term info and breaks one property at a time, so each refusal can be tied to
// a single check and to the file that is blamed for it.
TEST(SegmentReaderTest, TermInfosOutsideTheFieldsDataAreRefusedBeforeReading) {
  kx::testkit::TempDir temp;
  TestIndex index = make_index(temp, {200});
  auto reader = index.open_reader(0);
  ASSERT_THAT(reader, IsOk());
  auto title = reader->inverted_index(TITLE);
  ASSERT_THAT(title, IsOk());
  auto info = (*title)->get_term_info(Term::from_field_text(TITLE, "rare"));
  ASSERT_THAT(info, IsOk());
  ASSERT_TRUE(info->has_value());
  // A copy, so the cases can alter it freely. Its document frequency is 67, for the multiples of 3
  // from 0 to 198, which is the number the empty reader's message quotes further down.
  const postings::TermInfo good = **info;
  const Segment segment = index.segment(0);
  const std::string idx = segment.relative_path(SegmentComponent::Postings).string();
  const std::string pos = segment.relative_path(SegmentComponent::Positions).string();
  const std::string term = segment.relative_path(SegmentComponent::Terms).string();
  // The change is applied to a copy of the valid term info. The file is the one the error must
  // name, and the comment needs to match only at its start, since range messages go on with
  // details that depend on the written data.
  struct Case {
    std::string name;
    std::function<void(postings::TermInfo&)> change;
    std::string file;
    std::string comment_start;
  };
  // The document frequency of 201 is one above the segment's 200 documents, the smallest value
  // that must be refused. That case blames the terms file, because the frequency comes from there,
  // while bad ranges blame the file they point into.
  const Case cases[] = {
      {"postings end past the data", [](auto& t) { t.postings_range.end += 1 << 20; }, idx,
       "term postings range"},
      {"postings ending before they start",
       [](auto& t) { std::swap(t.postings_range.start, t.postings_range.end); }, idx,
       "term postings range"},
      {"positions past the data", [](auto& t) { t.positions_range.start = 1ull << 40; }, pos,
       "term positions range"},
      {"more documents than the segment", [](auto& t) { t.doc_freq = 201; }, term,
       "term document frequency 201 exceeds the segment's 200 documents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one change from leaking into the next.
    postings::TermInfo bad = good;
    c.change(bad);
    (*title)->prefetch_postings(bad);  // a hint: reads nothing, fails nothing
    auto postings =
        (*title)->read_postings_from_terminfo(bad, IndexRecordOption::WithFreqsAndPositions);
    ASSERT_TRUE(postings.is_err());
    const DataCorruption* corruption = corruption_of(postings.error());
    // The assertion stops the test before a null pointer is used, and prints the error that came
    // instead.
    ASSERT_NE(corruption, nullptr) << postings.error().to_string();
    EXPECT_EQ(corruption->filepath(), std::filesystem::path(c.file));
    EXPECT_THAT(corruption->comment(), testing::StartsWith(c.comment_start));
  }
  // An empty reader holds no data at all.
  InvertedIndexReader::empty(IndexRecordOption::Basic).prefetch_postings(good);
  auto empty = InvertedIndexReader::empty(IndexRecordOption::Basic)
                   .read_block_postings_from_terminfo(good, IndexRecordOption::Basic);
  // An empty reader counts 0 documents, so the frequency check fires before any range is looked
  // at. The message has no file name, as this reader was not opened from a file.
  EXPECT_THAT(empty, IsErrWithText("Data corrupted: 'Data corruption: term document frequency "
                                   "67 exceeds the segment's 0 documents.'"));
}

TEST(SegmentReaderTest, AliveSetsFromTheDeleteFileAndTheCustomSet) {
  kx::testkit::TempDir temp;
  TestIndex index = make_index(temp, {200});
  // A factory rather than one shared value, because a set is passed to the reader in two separate
  // calls. It marks document 2 of 200 as deleted.
  const auto custom = [] { return fastfield::AliveBitSet::for_test_from_deleted_docs({{2}}, 200); };

  // Deletes recorded with 0 documents: no delete file is read.
  const Segment zero_deletes = index.index().segment(index.segment_metas()[0].with_deletes(0, 7));
  auto reader = SegmentReader::open(zero_deletes);
  ASSERT_THAT(reader, IsOk());
  EXPECT_FALSE(reader->alive_bitset().has_value());
  EXPECT_EQ(reader->num_docs(), 200u);

  // A custom set alone becomes the alive set.
  reader = SegmentReader::open_with_custom_alive_set(index.segment(0), custom());
  ASSERT_THAT(reader, IsOk());
  ASSERT_TRUE(reader->alive_bitset().has_value());
  EXPECT_EQ(reader->num_docs(), 199u);
  EXPECT_TRUE(reader->is_deleted(2));

  // This writes a delete file for the segment in the index. The custom set used above belonged to
  // one reader only, which is why document 2 is alive again in the reader opened next.
  ASSERT_THAT(index.delete_docs(0, {{1, 5, 199}}), IsOk());
  reader = index.open_reader(0);
  ASSERT_THAT(reader, IsOk());
  EXPECT_EQ(reader->num_docs(), 197u);
  EXPECT_EQ(reader->num_deleted_docs(), 3u);
  // The opstamp is compared with the segment's current meta, fetched after the deletion, since
  // that is where the deletion is recorded.
  EXPECT_EQ(reader->delete_opstamp(), index.segment_metas()[0].delete_opstamp());
  EXPECT_TRUE(reader->is_deleted(199));
  EXPECT_FALSE(reader->is_deleted(2));

  // Both: alive only when alive in both.
  reader = SegmentReader::open_with_custom_alive_set(index.segment(0), custom());
  ASSERT_THAT(reader, IsOk());
  // The deleted documents are the union of {1, 5, 199} from the file and {2} from the custom set:
  // 4 in total, so 200 - 4 = 196 remain.
  EXPECT_EQ(reader->num_docs(), 196u);
  for (DocId doc : {1u, 2u, 5u, 199u}) EXPECT_TRUE(reader->is_deleted(doc)) << doc;
  EXPECT_FALSE(reader->is_deleted(3));
  EXPECT_THAT(testutil::walk_segment(*reader), IsOk());
}

TEST(SegmentReaderTest, IntersectionOfOptionalSets) {
  // With 130 documents the set spans three 64-bit words, so the ids 0, 64 and 129 used below fall
  // into different words and the last word is only partly used.
  const auto set = [](std::vector<DocId> deleted) {
    return fastfield::AliveBitSet::for_test_from_deleted_docs(deleted, 130);
  };
  EXPECT_FALSE(intersect_alive_bitset(std::nullopt, std::nullopt).has_value());
  // A missing set stands for "nothing deleted", so the other set passes through unchanged: 130 - 1
  // = 129 here, and 130 - 2 = 128 with the arguments swapped.
  EXPECT_EQ(intersect_alive_bitset(set({4}), std::nullopt)->num_alive_docs(), 129u);
  EXPECT_EQ(intersect_alive_bitset(std::nullopt, set({4, 5}))->num_alive_docs(), 128u);
  auto both = intersect_alive_bitset(set({0, 64, 129}), set({64, 100}));
  ASSERT_TRUE(both.has_value());
  // Document 64 is deleted in both sets and must count once: {0, 64, 100, 129} are four documents,
  // leaving 126. The count has to be taken from the combined bits, as adding up both inputs'
  // deletions would give five.
  EXPECT_EQ(both->num_alive_docs(), 126u);
  EXPECT_EQ(both->bitset().max_value(), 130u);
  for (DocId doc : {0u, 64u, 100u, 129u}) EXPECT_TRUE(both->is_deleted(doc)) << doc;
}

TEST(SegmentReaderTest, InvertedIndexReadersAreCachedOnlyForFieldsWithPostings) {
  kx::testkit::TempDir temp;
  TestIndex index = make_index(temp, {20});
  auto reader = index.open_reader(0);
  ASSERT_THAT(reader, IsOk());

  // The same shared reader, for copies of the segment reader too.
  auto first = reader->inverted_index(TITLE);
  // Copies share the cache with the reader they come from, so the pointer comparison below holds
  // whichever of them asks first.
  const SegmentReader copy = *reader;
  auto second = copy.inverted_index(TITLE);
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(first->get(), second->get());

  std::vector<std::string> warnings;
  // The new sink writes into the local vector by reference, so the sink it replaces is kept and
  // put back after the cases have run.
  auto previous =
      kx::log::set_sink([&](kx::log::Level, std::string_view target, std::string_view message) {
        warnings.push_back(std::string(target) + ": " + std::string(message));
      });
  // The warnings count is per call of inverted_index, and the loop makes two calls for each field.
  struct Case {
    Field field;
    IndexRecordOption record_option;
    size_t warnings;
  };
  // A field that is not indexed falls back to an empty reader with the Basic option and logs a
  // warning. UNUSED is indexed, so although it has no postings, its empty reader keeps the
  // schema's record option and stays silent.
  const Case cases[] = {
      {NOTE, IndexRecordOption::Basic, 1},                    // stored only
      {SCORE, IndexRecordOption::Basic, 1},                   // fast only
      {UNUSED, IndexRecordOption::WithFreqsAndPositions, 0},  // in no document
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field.debug());
    warnings.clear();
    auto empty = reader->inverted_index(c.field);
    auto again = reader->inverted_index(c.field);
    ASSERT_THAT(empty, IsOk());
    ASSERT_THAT(again, IsOk());
    // Empty readers are not cached, so two calls give two objects. Both results are alive at this
    // point, which rules out equal addresses through reuse of freed memory.
    EXPECT_NE(empty->get(), again->get());  // built anew each time
    EXPECT_EQ(warnings.size(), 2 * c.warnings);
    if (c.warnings > 0) {
      EXPECT_EQ(warnings[0], "kestrix::index::segment_reader: Field " +
                                 kx::quote(reader->schema().get_field_name(c.field)) +
                                 " does not seem indexed.");
    }
    EXPECT_EQ((*empty)->record_option(), c.record_option);
    EXPECT_EQ((*empty)->terms().num_terms(), 0u);
    EXPECT_EQ((*empty)->total_num_tokens(), 0u);
    // Even for the f64 field a text term is harmless here: the dictionary is empty, so the lookup
    // ends with no postings before the value could matter.
    auto postings = (*empty)->read_postings(Term::from_field_text(c.field, "n"),
                                            IndexRecordOption::WithFreqsAndPositions);
    ASSERT_THAT(postings, IsOk());
    EXPECT_FALSE(postings->has_value());
  }
  kx::log::set_sink(std::move(previous));
}

// A field that records no norms gives a schema error that names the field, instead of a default
// length. COUNT has norms, and its single number counts as one token.
TEST(SegmentReaderTest, FieldNormsOfAFieldWithoutThemAreASchemaError) {
  kx::testkit::TempDir temp;
  TestIndex index = make_index(temp, {5});
  auto reader = index.open_reader(0);
  ASSERT_THAT(reader, IsOk());
  EXPECT_THAT(reader->fieldnorm_reader(NOTE),
              IsErrWithText("Schema error: 'Field norm not found for field \"note\". Was the field "
                            "set to record norm during indexing?'"));
  auto count = reader->fieldnorm_reader(COUNT);
  ASSERT_THAT(count, IsOk());
  EXPECT_EQ(count->length_for_doc(4), 1u);
}

// Component files replaced or removed, each with the error it must give.
struct FileCase {
  // Shown in the trace when a case fails, as the cases share one loop body.
  std::string name;
  // Changes segment 0 (200 documents; segment 1 has 20) of the index.
  std::function<void(TestIndex&)> damage;
  // What opening segment 0 and then walking it must give.
  std::string expected_text;
};

// The ASSERT macros in this and the next helpers return only from the helper. A failure is still
// recorded, but the calling test goes on.
void remove_component(TestIndex& index, SegmentComponent component) {
  const Segment segment = index.segment(0);
  ASSERT_TRUE(index.index().directory().delete_file(segment.relative_path(component)).is_ok());
}

// Replaces the whole contents of the component, so the bytes given are all that its parser gets to
// see.
void replace_with(TestIndex& index, SegmentComponent component, std::vector<uint8_t> body) {
  ASSERT_THAT(testutil::replace_component(index.segment(0), component, body), IsOk());
}

// Segment 1's file in place of segment 0's.
void transplant(TestIndex& index, SegmentComponent component) {
  // Segment 1 is well formed, so the transplanted file parses by itself and only its document
  // count disagrees with segment 0. That reaches the consistency checks between files, not the
  // parsers.
  auto body = testutil::read_component(index.segment(1), component);
  ASSERT_THAT(body, IsOk());
  replace_with(index, component, *body);
}

// The composite file with the sections of TITLE passed through `change`
// (none: dropped).
void rewrite_title_section(
    TestIndex& index, SegmentComponent component,
    const std::function<std::optional<std::vector<uint8_t>>(std::vector<uint8_t>)>& change) {
  const Segment segment = index.segment(0);
  // Holds owned copies of the sections. The block below ends before the file is deleted and
  // rewritten, so the open file and the views into it are gone by then.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> sections;
  {
    auto file = segment.open_read(component);
    ASSERT_THAT(file, IsOk());
    auto composite = directory::CompositeFile::open(*file);
    ASSERT_THAT(composite, IsOk());
    for (const auto& [addr, range] : composite->sections()) {
      auto bytes = composite->data().read_bytes_slice(range.first, range.second);
      ASSERT_THAT(bytes, IsOk());
      std::vector<uint8_t> section(bytes->as_span().begin(), bytes->as_span().end());
      // Other fields' sections go back with the same bytes, so an error that follows comes from
      // the title field alone.
      if (addr.field == TITLE.field_id()) {
        std::optional<std::vector<uint8_t>> changed = change(std::move(section));
        // Skipping the section leaves it out of the rewritten file, which is how a field missing
        // from the composite file is produced.
        if (!changed.has_value()) continue;
        section = std::move(*changed);
      }
      sections.emplace_back(addr.field, std::move(section));
    }
  }
  // The old file is removed first and the new one is written to the same path, with the sections
  // in the order they were read.
  ASSERT_TRUE(index.index().directory().delete_file(segment.relative_path(component)).is_ok());
  auto write = segment.open_write(component);
  ASSERT_THAT(write, IsOk());
  directory::CompositeWrite<directory::WritePtr> out(std::move(write).value());
  for (const auto& [field, bytes] : sections) {
    ASSERT_THAT(out.start_section(field).write_all(bytes), IsOk());
  }
  ASSERT_THAT(std::move(out).close(), IsOk());
}

std::vector<uint8_t> delete_file_body(uint32_t max_value, size_t num_words) {
  // The body is a 4-byte little-endian bit count followed by 8-byte words with all bits set. The
  // two parameters are independent, so a count can be paired with the wrong number of words: 200
  // bits need 4 words, and passing 0 gives a header alone.
  std::vector<uint8_t> body(4 + 8 * num_words, 0xFF);
  kestrix_common::store_le(max_value, body.data());
  return body;
}

// Gives the full text of a corruption error that names its file, including the full stop the
// formatter adds, so the comment is passed without one.
std::string corrupted(const std::string& file, const std::string& comment) {
  return "Data corrupted: 'Data corruption (in file `\"" + file + "\"`): " + comment + ".'";
}

TEST(SegmentReaderTest, MissingAndInconsistentFilesGiveTheirErrors) {
  // The expected text is searched for in the error's message followed by its debug form. Entries
  // such as "OpenReadError" can therefore name an error kind, while the others quote part of a
  // message.
  const FileCase cases[] = {
      {"no terms file", [](TestIndex& i) { remove_component(i, SegmentComponent::Terms); },
       "OpenReadError"},
      {"no store file", [](TestIndex& i) { remove_component(i, SegmentComponent::Store); },
       "OpenReadError"},
      {"no postings file", [](TestIndex& i) { remove_component(i, SegmentComponent::Postings); },
       "OpenReadError"},
      {"no fast-field file",
       [](TestIndex& i) { remove_component(i, SegmentComponent::FastFields); }, "OpenReadError"},
      {"no field norms file",
       [](TestIndex& i) { remove_component(i, SegmentComponent::FieldNorms); }, "OpenReadError"},
      {"no delete file", [](TestIndex& i) { remove_component(i, SegmentComponent::Delete); },
       "OpenReadError"},
      {"no positions file: fields fail",
       [](TestIndex& i) { remove_component(i, SegmentComponent::Positions); },
       "Data corrupted: 'Data corruption: Failed to open field \"title\"'s positions in the "
       "composite file. Has the schema been modified?.'"},
      {"positions file that does not parse: not taken for an empty one",
       [](TestIndex& i) {
         // Two bytes are fewer than the table length takes. An unreadable file must be reported as
         // such, whereas a missing one, in the case above, shows up as an error of the field that
         // needs positions.
         replace_with(i, SegmentComponent::Positions, {1, 2});
       },
       "Composite file corrupted: 2 bytes cannot hold the table length."},
      {"terms table longer than its file",
       [](TestIndex& i) {
         // The last four bytes are the table length in little-endian order: FF FF 00 00 is 65535,
         // far more than the 6 bytes present. In the next case they give 7, and 7 + 4 uses up all
         // 11 bytes, so the table starts at 0 and there is no data before it.
         replace_with(i, SegmentComponent::Terms, {0, 0, 0xFF, 0xFF, 0, 0});
       },
       "Composite file corrupted: a table of 65535 bytes does not fit in 6 bytes."},
      {"postings section starting past the table",
       [](TestIndex& i) {
         // One entry (count 1) whose start, VInt 9, lies past the 0-byte data.
         replace_with(i, SegmentComponent::Postings, {0x81, 0x89, 0, 0, 0, 0, 0x80, 7, 0, 0, 0});
       },
       "Composite file corrupted: section 0 starts past the table at 0."},
      {"fast-field file that does not parse",
       [](TestIndex& i) {
         replace_with(i, SegmentComponent::FastFields, {1, 2, 3});
       },
       "IoError"},
      {"field norms file that does not parse",
       [](TestIndex& i) { replace_with(i, SegmentComponent::FieldNorms, {1}); },
       "Composite file corrupted: 1 bytes cannot hold the table length."},
      {"term dictionary section too short for its type",
       [](TestIndex& i) {
         rewrite_title_section(i, SegmentComponent::Terms, [](auto) {
           return std::vector<uint8_t>{1, 2, 3};
         });
       },
       "IoError"},
      {"no term dictionary section",
       [](TestIndex& i) {
         rewrite_title_section(i, SegmentComponent::Terms, [](auto) { return std::nullopt; });
       },
       "Data corrupted: 'Data corruption: Failed to open field \"title\"'s term dictionary in "
       "the composite file. Has the schema been modified?.'"},
      {"postings section shorter than its token count",
       [](TestIndex& i) {
         // The postings section begins with the token count, and three bytes end before that
         // number is complete.
         rewrite_title_section(i, SegmentComponent::Postings, [](auto) {
           return std::vector<uint8_t>{1, 2, 3};
         });
       },
       "An IO error occurred: 'failed to fill whole buffer'"},
      {"term infos past the postings data",
       [](TestIndex& i) {
         // Twelve bytes are enough for the token count that three bytes could not hold, but too
         // few for the postings the term infos point to. The section opens, and the failure comes
         // from the range check of a term.
         rewrite_title_section(i, SegmentComponent::Postings, [](std::vector<uint8_t> s) {
           s.resize(12);
           return std::optional(s);
         });
       },
       "term postings range"},
      {"term infos past the positions data",
       [](TestIndex& i) {
         // The terms and postings stay intact here, so only the positions range of a term info can
         // be out of bounds.
         rewrite_title_section(i, SegmentComponent::Positions, [](std::vector<uint8_t> s) {
           s.resize(2);
           return std::optional(s);
         });
       },
       "term positions range"},
      {"field norms shorter than the segment",
       [](TestIndex& i) { transplant(i, SegmentComponent::FieldNorms); },
       "field norms of field 0 hold 20 ids for a segment of 200 documents"},
      {"fast fields of another row count",
       [](TestIndex& i) { transplant(i, SegmentComponent::FastFields); },
       "fast fields hold 20 rows for a segment of 200 documents"},
      {"delete file of another bit count",
       [](TestIndex& i) { replace_with(i, SegmentComponent::Delete, delete_file_body(201, 4)); },
       "delete file holds 201 bits in 4 words for a segment of 200 documents"},
      {"delete file without its words",
       [](TestIndex& i) { replace_with(i, SegmentComponent::Delete, delete_file_body(200, 0)); },
       "delete file holds 200 bits in 0 words for a segment of 200 documents"},
      {"delete file with a flipped byte in its bit count",
       [](TestIndex& i) {
         auto body = testutil::read_component(i.segment(0), SegmentComponent::Delete);
         ASSERT_THAT(body, IsOk());
         // Byte 1 is the second lowest byte of the little-endian bit count, so flipping its lowest
         // bit adds 256: 200 becomes 456, while the 4 words stay as they were.
         replace_with(i, SegmentComponent::Delete, kx::testkit::flip_byte(*body, 1, 0x01));
       },
       "delete file holds 456 bits in 4 words for a segment of 200 documents"},
      {"delete file with its tail cut",
       [](TestIndex& i) {
         auto body = testutil::read_component(i.segment(0), SegmentComponent::Delete);
         ASSERT_THAT(body, IsOk());
         // Eight bytes are exactly one word, so the file still parses, with 3 words where 200 bits
         // need 4.
         replace_with(i, SegmentComponent::Delete, kx::testkit::cut_tail(*body, 8));
       },
       "delete file holds 200 bits in 3 words for a segment of 200 documents"},
      {"delete file that does not parse",
       [](TestIndex& i) {
         replace_with(i, SegmentComponent::Delete, {1, 2, 3});
       },
       "delete file does not parse"},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory and index, since the damage is permanent and would
    // otherwise add up.
    kx::testkit::TempDir temp;
    TestIndex index = make_index(temp, {200, 20});
    // Without a deletion segment 0 would have no delete file, and the cases that remove or alter
    // that file would have nothing to work on.
    ASSERT_THAT(index.delete_docs(0, {{3}}), IsOk());
    c.damage(index);
    auto reader = index.open_reader(0);
    // Merges both stages into one outcome: the error from opening if there is one, otherwise
    // whatever walking the segment gives. A case need not say which stage finds its damage.
    const KestrixResult<void> outcome =
        reader.is_ok() ? testutil::walk_segment(*reader) : kx::Err(reader.error());
    ASSERT_TRUE(outcome.is_err());
    const std::string text = outcome.error().to_string();
    EXPECT_THAT(text + " " + outcome.error().debug(), testing::HasSubstr(c.expected_text));
    // The file name is optional because some corruption errors, such as a field's missing section,
    // carry only a comment. Errors of other kinds skip this check.
    if (const DataCorruption* corruption = corruption_of(outcome.error())) {
      // Bytes that disagree name their file, where the file is known.
      if (corruption->filepath().has_value()) {
        EXPECT_THAT(text, testing::HasSubstr(kx::quote_path(*corruption->filepath())));
      }
    }
  }
}

// Segment 1's terms, postings and positions under segment 0's meta.
TestIndex index_with_foreign_postings(const kx::testkit::TempDir& temp,
                                      std::vector<uint32_t> sizes) {
  TestIndex index = make_index(temp, std::move(sizes));
  // The three files must move together: term infos hold ranges into the postings and positions, so
  // a mix of two segments would fail on ranges and never reach the document ids.
  for (auto c :
       {SegmentComponent::Terms, SegmentComponent::Postings, SegmentComponent::Positions}) {
    auto body = testutil::read_component(index.segment(1), c);
    EXPECT_THAT(body, IsOk());
    EXPECT_THAT(testutil::replace_component(index.segment(0), c, *body), IsOk());
  }
  return index;
}

// The postings here are well formed but hold ids the segment does not have. Such ids must never
// reach a caller, who would use them to index arrays sized by max_doc.
TEST(SegmentReaderTest, DocIdsPastMaxDocEndTheCursorWithAnError) {
  struct Case {
    std::string name;
    std::vector<uint32_t> sizes;
    Field field;
    std::string term;
    std::string expected;
  };
  // Both terms need a document frequency no larger than segment 0's size, or the term info would
  // be refused before its ids are decoded. 10 fits in 20 and 150 fits in 200. The ids named in the
  // messages are the last of their blocks: 299 in the tail, and 127 * 3 = 381 in the packed block.
  const Case cases[] = {
      // "late": 10 documents from 290 on, fewer than segment 0's 20.
      {"in the tail",
       {20, 300},
       BODY,
       "late",
       "damaged postings: doc id 299 at or past the segment's 20 documents"},
      // "rare": 150 documents, a packed block of 128 ending at 381.
      {"in a packed block",
       {200, 450},
       TITLE,
       "rare",
       "damaged postings: doc id 381 at or past the segment's 200 documents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kx::testkit::TempDir temp;
    TestIndex index = index_with_foreign_postings(temp, c.sizes);
    auto reader = index.open_reader(0);
    ASSERT_THAT(reader, IsOk());
    auto inverted = reader->inverted_index(c.field);
    ASSERT_THAT(inverted, IsOk());
    auto postings = (*inverted)->read_postings(Term::from_field_text(c.field, c.term),
                                               IndexRecordOption::WithFreqsAndPositions);
    ASSERT_THAT(postings, IsOk());
    ASSERT_TRUE(postings->has_value());
    // The bad block is found while the cursor is being opened, so it is at its end before any
    // document is handed out. The reason is available only through status().
    EXPECT_EQ((*postings)->doc(), END_OF_DOCS);
    EXPECT_THAT((*postings)->status(), IsErrWithText(c.expected));
    // Setting the term's bits meets the same damage.
    auto info = (*inverted)->get_term_info(Term::from_field_text(c.field, c.term));
    ASSERT_THAT(info, IsOk());
    postings::BlockSegmentPostings cursor = postings::BlockSegmentPostings::empty();
    // One bit per document, rounded up to whole words: 20 documents take 1 word and 200 take 4. An
    // id past max_doc could land outside this buffer, which is why the insertion has to refuse it.
    std::vector<uint64_t> words((reader->max_doc() + 63) / 64, 0);
    EXPECT_THAT((*inverted)->insert_term_docs(cursor, **info, words),
                IsErrWithText("An IO error occurred: '" + c.expected + "'"));
  }
  kx::testkit::TempDir temp;
  TestIndex index = index_with_foreign_postings(temp, {20, 300});
  auto reader = index.open_reader(0);
  ASSERT_THAT(reader, IsOk());
  // In contrast to the terms above, "common" occurs in all 300 documents of the foreign segment,
  // so looking up its term info already fails against segment 0's 20 documents.
  auto common =
      (*reader->inverted_index(TITLE))->get_term_info(Term::from_field_text(TITLE, "common"));
  EXPECT_THAT(common, IsErrWithText(corrupted(
                          index.segment(0).relative_path(SegmentComponent::Terms).string(),
                          "term document frequency 300 exceeds the segment's 20 documents")));
  // Term infos the segment cannot hold, set as bits: the errors of the
  // cursor that reads them.
  auto foreign = index.open_reader(1);
  // Segment 1 still has its own files and counts 300 documents, so the same lookup succeeds there
  // and yields a term info that segment 0 cannot hold.
  ASSERT_THAT(foreign, IsOk());
  auto info =
      (*foreign->inverted_index(TITLE))->get_term_info(Term::from_field_text(TITLE, "common"));
  ASSERT_THAT(info, IsOk());
  postings::TermInfo past_the_end = **info;
  // A frequency of 5 passes the check against 20 documents, so for this term info it is the
  // overlong range that gets refused. The unchanged one, with 300 documents, fails on its
  // frequency.
  past_the_end.doc_freq = 5;
  past_the_end.postings_range.end += 1'000'000;
  auto inverted = reader->inverted_index(TITLE);
  ASSERT_THAT(inverted, IsOk());
  for (const postings::TermInfo& bad : {**info, past_the_end}) {
    auto cursor = (*inverted)->read_block_postings_from_terminfo(bad, IndexRecordOption::Basic);
    ASSERT_TRUE(cursor.is_err());
    postings::BlockSegmentPostings reused = postings::BlockSegmentPostings::empty();
    std::vector<uint64_t> words(1, 0);
    auto inserted = (*inverted)->insert_term_docs(reused, bad, words);
    ASSERT_TRUE(inserted.is_err());
    // Setting bits and opening a cursor must refuse a term info for the same reason, so the texts
    // are compared with each other and not with a fixed string.
    EXPECT_EQ(inserted.error().to_string(), cursor.error().to_string());
  }
}

// Cuts and flipped bytes of every file of a segment with deletions: opening
// and walking it gives an error or a result, never a crash or a read outside
// the bytes (the sanitizers watch).
TEST(SegmentReaderTest, DamagedFilesNeverCrash) {
  kx::testkit::TempDir temp;
  TestIndex index = make_index(temp, {300});
  // The deletion creates the delete file damaged below, and includes the first and last documents,
  // 0 and 299. The segment handle is taken afterwards so that its meta knows about it.
  ASSERT_THAT(index.delete_docs(0, {{0, 77, 299}}), IsOk());
  const Segment segment = index.segment(0);
  size_t errors = 0;
  size_t cases = 0;
  for (SegmentComponent component :
       {SegmentComponent::Terms, SegmentComponent::Postings, SegmentComponent::Positions,
        SegmentComponent::FastFields, SegmentComponent::FieldNorms, SegmentComponent::Store,
        SegmentComponent::Delete}) {
    auto original = testutil::read_component(segment, component);
    ASSERT_THAT(original, IsOk());
    const size_t len = original->size();
    std::vector<std::vector<uint8_t>> damaged;
    // In a file shorter than 5 bytes the unsigned subtraction wraps to a huge number, and the min
    // below turns it back into the full length, which leaves the bytes uncut.
    for (size_t keep : {size_t{0}, size_t{1}, len / 3, len / 2, len - 5, len - 1}) {
      damaged.push_back(kx::testkit::truncate(*original, std::min(keep, len)));
    }
    for (size_t i = 0; i < 48; ++i) {
      // The first 24 flips are spread evenly, at 0, 10, 20 and so on up to 230 for 240 bytes. The
      // other 24 cover the last bytes one by one, from 239 down to 216, where composite files keep
      // their table. In files under 24 bytes the subtraction can wrap, and the check below drops
      // those offsets.
      const size_t at = i < 24 ? i * len / 24 : len - 1 - (i - 24);
      if (at < len)
        damaged.push_back(kx::testkit::flip_byte(*original, static_cast<std::ptrdiff_t>(at)));
    }
    for (const auto& bytes : damaged) {
      ASSERT_THAT(testutil::replace_component(segment, component, bytes), IsOk());
      ++cases;
      auto reader = SegmentReader::open(segment);
      // The walk runs only if opening succeeded, and a damaged file counts as one error whichever
      // step refuses it.
      if (reader.is_err() || testutil::walk_segment(*reader).is_err()) ++errors;
    }
    // The original bytes go back before the next component is damaged, so each run has a single
    // bad file.
    ASSERT_THAT(testutil::replace_component(segment, component, *original), IsOk());
  }
  // A flip inside a stored value, a position or a column value may read as
  // valid; the cuts and the structures around them may not.
  std::cout << errors << " of " << cases << " damaged segments refused\n";
  EXPECT_GT(errors, 0u);
  // With all the originals restored the segment must read normally again, which shows that the
  // errors came from the damage and not from the repeated replacing of files.
  auto reader = SegmentReader::open(segment);
  ASSERT_THAT(reader, IsOk());
  EXPECT_THAT(testutil::walk_segment(*reader), IsOk());
}

}  // namespace
}  // namespace segment_reader_test
}  // namespace kestrix::index
