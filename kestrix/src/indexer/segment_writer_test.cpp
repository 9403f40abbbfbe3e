// labels: threaded
// Segments written through the segment writer into a temporary folder and
// read back file by file with the component readers: terms, postings,
// frequencies and positions, field norms, stored documents and fast values,
// against a plain in-memory reference built from the same documents.
#include "kestrix/indexer/segment_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/directory/composite_file.h"
#include "kestrix/directory/faulty_directory_testing.h"
#include "kestrix/directory/managed_directory.h"
#include "kestrix/fastfield/fastfield_testing.h"
#include "kestrix/fieldnorm/code.h"
#include "kestrix/fieldnorm/reader.h"
#include "kestrix/index/index.h"
#include "kestrix/index/posting_testing.h"
#include "kestrix/postings/postings_writer.h"
#include "kestrix/postings/segment_postings.h"
#include "kestrix/schema/document/owned_value.h"
#include "kestrix/schema/document/stored_document.h"
#include "kestrix/store/reader.h"
#include "kestrix/termdict/termdict.h"
#include "kestrix/tokenizer/tokenizer_manager.h"
#include "kestrix_columnar/columnar/reader/columnar_reader.h"
#include "kx/log.h"
#include "kx/testkit/damage.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix::indexer {
namespace segment_writer_test {
namespace {

namespace fs = std::filesystem;
using index::SegmentComponent;
using kestrix_common::DateTime;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::TempDir;
using schema::Field;
using schema::IndexRecordOption;
using schema::document::CompactDoc;
using schema::document::OwnedValue;

using Doc = std::vector<std::pair<Field, OwnedValue>>;

// Writes documents through SegmentWriter and compares the component files with what the documents
// should give. The read_ helpers turn a finished segment into plain maps and lists,
// SegmentWriterTest::write() adds documents with opstamps from 1 and finalizes, and Reference
// computes the same maps from the documents alone. The random test joins the three over many field
// types; the tests after it pin single rules with numbers worked out by hand. Reference::finish()
// has to run after the last add() and before postings are compared.
CompactDoc compact(const Doc& doc) {
  CompactDoc out = CompactDoc::with_capacity();
  for (const auto& [field, value] : doc) EXPECT_THAT(out.add_value(field, value), IsOk());
  return out;
}

std::string bytes_text(std::span<const uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The term bytes of an 8-byte value.
std::string fast_bytes(uint64_t value) {
  std::string out(8, '\0');
  // The highest byte comes first, so comparing the bytes compares the numbers. The value 3 becomes
  // seven zero bytes and a 3.
  for (int i = 0; i < 8; ++i)
    out[static_cast<size_t>(i)] = static_cast<char>(value >> (56 - 8 * i));
  return out;
}

using index::testutil::Posting;

// Term value bytes to their postings.
using FieldPostings = std::map<std::string, std::vector<Posting>>;

// Opens one field's part of a composite file. A field without a part is no failure: present turns
// false and an empty slice comes back, so callers that care must look at present.
kestrix_common::FileSlice section_of(const index::Segment& segment, SegmentComponent component,
                                     Field field, bool* present) {
  auto file = segment.open_read(component);
  EXPECT_THAT(file, IsOk());
  auto composite = directory::CompositeFile::open(*file);
  EXPECT_THAT(composite, IsOk());
  std::optional<kestrix_common::FileSlice> section = composite->open_read(field.field_id());
  *present = section.has_value();
  return section.value_or(kestrix_common::FileSlice());
}

// Every term of the field with its documents, frequencies and positions, as
// the field's record option lets them be read.
FieldPostings read_postings(const index::Segment& segment, Field field) {
  // Field types without a record option are read as Basic, documents only.
  const IndexRecordOption option =
      segment.schema().get_field_entry(field).field_type().index_record_option().value_or(
          IndexRecordOption::Basic);
  bool present = false;
  const kestrix_common::FileSlice terms =
      section_of(segment, SegmentComponent::Terms, field, &present);
  FieldPostings out;
  // A field without a terms section gives an empty map, so a field that is not indexed compares
  // equal to a reference that holds nothing for it.
  if (!present) return out;
  const kestrix_common::FileSlice postings_section =
      section_of(segment, SegmentComponent::Postings, field, &present);
  auto postings_data = postings_section.slice_from(8);
  EXPECT_THAT(postings_data, IsOk());
  const kestrix_common::FileSlice positions =
      section_of(segment, SegmentComponent::Positions, field, &present);
  auto dictionary = termdict::TermDictionary::open(terms);
  EXPECT_THAT(dictionary, IsOk());
  auto stream = dictionary->stream();
  EXPECT_THAT(stream, IsOk());
  while (stream->advance()) {
    auto cursor = postings::read_postings_from_terminfo(*postings_data, positions, option,
                                                        stream->value(), option);
    EXPECT_THAT(cursor, IsOk());
    std::vector<Posting>& list = out[bytes_text(stream->key())];
    for (DocId doc = cursor->doc(); doc != END_OF_DOCS; doc = cursor->advance()) {
      Posting posting{doc, cursor->term_freq(), {}};
      // Positions are read just for fields that record them and stay empty otherwise.
      // Reference::finish() clears its own lists by the same rule, so the two sides can be
      // compared whole.
      if (schema::has_positions(option)) cursor->append_positions_with_offset(0, posting.positions);
      list.push_back(std::move(posting));
    }
    EXPECT_THAT(cursor->status(), IsOk());
    // The dictionary's document count must agree with the number of documents the cursor really
    // gave.
    EXPECT_EQ(list.size(), stream->value().doc_freq);
  }
  // Asked after the loop, so that a stream that stopped on an error is not taken for one that
  // reached its end.
  EXPECT_THAT(stream->status(), IsOk());
  return out;
}

// The field's norm ids by document; none without a section.
std::optional<std::vector<uint8_t>> read_norms(const index::Segment& segment, Field field) {
  auto file = segment.open_read(SegmentComponent::FieldNorms);
  EXPECT_THAT(file, IsOk());
  auto readers = fieldnorm::FieldNormReaders::open(*file);
  EXPECT_THAT(readers, IsOk());
  auto reader = readers->get_field(field);
  EXPECT_THAT(reader, IsOk());
  // No reader means the field has no norms section, which is told apart from a section whose norms
  // are all 0.
  if (!reader->has_value()) return std::nullopt;
  const std::span<const uint8_t> ids = (*reader)->fieldnorm_ids();
  return std::vector<uint8_t>(ids.begin(), ids.end());
}

// The stored documents, as (field, value) lists.
std::vector<Doc> read_store(const index::Segment& segment, uint32_t num_docs) {
  auto file = segment.open_read(SegmentComponent::Store);
  EXPECT_THAT(file, IsOk());
  auto store = store::StoreReader::open(*file, 4);
  EXPECT_THAT(store, IsOk());
  std::vector<Doc> docs;
  for (DocId doc = 0; doc < num_docs; ++doc) {
    auto bytes = store->document_bytes(doc);
    EXPECT_THAT(bytes, IsOk());
    auto stored = schema::document::read_stored_document(bytes->as_span(), store->version());
    EXPECT_THAT(stored, IsOk());
    Doc out;
    for (const auto& [field, value] : stored->entries()) {
      // Copied into owned values, because the bytes they were decoded from live for one round of
      // the loop.
      out.emplace_back(field, OwnedValue::from_value(value));
    }
    docs.push_back(std::move(out));
  }
  // The id just past the last document must fail, which shows that the store holds no extra
  // document.
  EXPECT_FALSE(store->document_bytes(num_docs).is_ok());
  return docs;
}

fastfield::testutil::ColumnDump read_fast(const index::Segment& segment) {
  auto file = segment.open_read(SegmentComponent::FastFields);
  EXPECT_THAT(file, IsOk());
  auto reader = kestrix_columnar::columnar::ColumnarReader::open(*file);
  EXPECT_THAT(reader, IsOk());
  return fastfield::testutil::dump_columns(*reader.value());
}

class SegmentWriterTest : public ::testing::Test {
 protected:
  // Creates the index in the fixture's own folder, which serves one index per test. Tests that
  // need several indexes make a TempDir for each.
  index::Index create(schema::Schema schema, index::IndexSettings settings = {}) {
    auto created = index::IndexBuilder()
                       .with_schema(std::move(schema))
                       .with_settings(settings)
                       .create_index(tmp_.path());
    EXPECT_THAT(created, IsOk());
    return std::move(created).value();
  }

  // The random id gives each segment its own file names, so several segments can be created in the
  // same index.
  static index::Segment new_segment(const index::Index& index) {
    return index.segment(index.create_segment_meta(index::SegmentId::generate_random(), 0));
  }

  // A segment of the documents, opstamps 1, 2, ...; finalized.
  static index::Segment write(const index::Index& index, const std::vector<Doc>& docs,
                              uint64_t budget = 16'666'666) {
    // The writer gets this segment and the caller gets it back, which is how the tests find the
    // finished files.
    index::Segment segment = new_segment(index);
    auto writer = SegmentWriter::for_segment(budget, segment);
    EXPECT_THAT(writer, IsOk());
    Opstamp opstamp = 0;
    for (const Doc& doc : docs) {
      EXPECT_THAT(writer->add_document({++opstamp, compact(doc)}), IsOk());
    }
    // Every document must have been accepted, so tests with documents that are refused use the
    // writer directly.
    EXPECT_EQ(writer->max_doc(), docs.size());
    auto opstamps = std::move(writer).value().finalize();
    EXPECT_THAT(opstamps, IsOk());
    // finalize() must return 1, 2, 3 and so on, one opstamp per document in the order of adding.
    std::vector<Opstamp> expected(docs.size());
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = i + 1;
    EXPECT_EQ(opstamps.value(), expected);
    return segment;
  }

  TempDir tmp_;
};

schema::TextOptions text_options(IndexRecordOption record, std::string_view tokenizer = "default",
                                 bool stored = false) {
  schema::TextOptions options;
  options.indexing = schema::TextFieldIndexing().set_record(record).set_tokenizer(tokenizer);
  options.stored = stored;
  return options;
}

// ---------------------------------------------------------------------------
// Random documents of every field type against a reference.

struct RandomSchema {
  schema::Schema schema;
  Field title{0}, body{0}, price{0}, delta{0}, ratio{0}, flag{0}, when{0}, tag{0}, blob{0}, addr{0},
      attrs{0}, note{0}, id{0};
};

// Spreads the features over the fields: title records positions, body frequencies without norms,
// id documents only, and attrs positions per path. Some fields are fast, some stored, and note is
// stored without being indexed.
RandomSchema random_schema() {
  schema::SchemaBuilder b;
  RandomSchema s;
  // Unwraps the field after checking the result, so that each declaration fits in one statement.
  auto add = [](auto result) {
    EXPECT_THAT(result, IsOk());
    return result.value();
  };
  s.title = add(b.add_text_field(
      "title", text_options(IndexRecordOption::WithFreqsAndPositions, "default", true)));
  schema::TextOptions body;
  body.indexing =
      schema::TextFieldIndexing().set_record(IndexRecordOption::WithFreqs).set_fieldnorms(false);
  s.body = add(b.add_text_field("body", body));
  s.price = add(b.add_u64_field(
      "price", {.indexed = true, .fieldnorms = true, .fast = true, .stored = true}));
  s.delta = add(b.add_i64_field("delta", {.indexed = true, .fast = true}));
  s.ratio = add(b.add_f64_field("ratio", {.indexed = true}));
  s.flag = add(b.add_bool_field("flag", {.indexed = true, .fast = true}));
  s.when = add(b.add_date_field("when", {.indexed = true, .fast = true}));
  s.tag = add(b.add_facet_field("tag", {.stored = true}));
  s.blob = add(b.add_bytes_field("blob", {.indexed = true, .stored = true}));
  s.addr = add(b.add_ip_addr_field("addr", {.indexed = true, .fieldnorms = true}));
  schema::JsonObjectOptions attrs;
  attrs.indexing = schema::TextFieldIndexing().set_record(IndexRecordOption::WithFreqsAndPositions);
  attrs.stored = true;
  s.attrs = add(b.add_json_field("attrs", attrs));
  schema::TextOptions note;
  note.stored = true;
  s.note = add(b.add_text_field("note", note));
  schema::TextOptions id = text_options(IndexRecordOption::Basic, "raw", true);
  id.fast = schema::FastFieldTextOptions::enabled(true);
  s.id = add(b.add_text_field("id", id));
  s.schema = std::move(b).build();
  return s;
}

// Postings, norms and fast values that the documents should give.
class Reference {
 public:
  // Keeps a reference to the schema struct, which must therefore outlive this object.
  explicit Reference(const RandomSchema& s) : s_(s) {}

  void add(const Doc& doc) {
    // The counter is raised at once, so resizing a column to num_docs_ below makes room for
    // exactly this document, at index d.
    const DocId d = num_docs_++;
    // The state lives for one document and is kept by field, so values of title and body may be
    // mixed in the document and still count on separately. This gives the same positions as the
    // writer's stable sort.
    std::map<uint32_t, postings::PositionTracker> text_state;  // by field
    std::map<std::string, postings::PositionTracker> json_state;
    std::map<uint32_t, uint32_t> lengths;
    for (const auto& [field, value] : doc) {
      if (field == s_.title || field == s_.body) {
        // Each field's values in document order; the gap rule.
        postings::PositionTracker& state = text_state[field.field_id()];
        text(field, d, (*value.as_str()), state);
        // Assigned, not added, since the tracker's count already covers the earlier values of the
        // field.
        lengths[field.field_id()] = state.token_count;
      } else if (field == s_.price) {
        subscribe(field, fast_bytes((*value.as_u64())), d, 0);
        ++lengths[field.field_id()];
        // Documents since the last one with a price get empty lists here. If documents 0 and 3
        // have one, the column grows from 1 to 4 lists and 1 and 2 stay empty.
        fast_[{"price", kestrix_columnar::ColumnType::U64}].resize(num_docs_);
        fast_[{"price", kestrix_columnar::ColumnType::U64}][d].push_back(
            std::to_string((*value.as_u64())));
      } else if (field == s_.delta) {
        // The term holds the bytes of the mapped value, while the fast column below holds the
        // plain number as text.
        subscribe(field, fast_bytes(schema::i64_to_u64((*value.as_i64()))), d, 0);
        fast_[{"delta", kestrix_columnar::ColumnType::I64}].resize(num_docs_);
        fast_[{"delta", kestrix_columnar::ColumnType::I64}][d].push_back(
            std::to_string((*value.as_i64())));
      } else if (field == s_.ratio) {
        subscribe(field, fast_bytes(schema::f64_to_u64((*value.as_f64()))), d, 0);
      } else if (field == s_.flag) {
        subscribe(field, fast_bytes((*value.as_bool()) ? 1 : 0), d, 0);
        fast_[{"flag", kestrix_columnar::ColumnType::Bool}].resize(num_docs_);
        fast_[{"flag", kestrix_columnar::ColumnType::Bool}][d].push_back(
            (*value.as_bool()) ? "true" : "false");
      } else if (field == s_.when) {
        const DateTime date = (*value.as_date());
        // Terms and fast values both use whole seconds. random_doc() draws -2000 to 1999
        // milliseconds, which leaves the seconds -2, -1, 0 and 1, so many documents share a term.
        subscribe(
            field,
            fast_bytes(schema::i64_to_u64(
                date.truncate(kestrix_common::DateTimePrecision::Seconds).into_timestamp_nanos())),
            d, 0);
        fast_[{"when", kestrix_columnar::ColumnType::DateTime}].resize(num_docs_);
        fast_[{"when", kestrix_columnar::ColumnType::DateTime}][d].push_back(std::to_string(
            date.truncate(kestrix_common::DateTimePrecision::Seconds).into_timestamp_nanos()));
      } else if (field == s_.tag) {
        // The root, each ancestor, the facet.
        const std::string& encoded = (*value.as_facet()).encoded_str();
        subscribe(field, "", d, 0);
        // Runs one step past the end so that the whole facet is a prefix too. For "cata", a zero
        // byte and "b" it stops at 4 and 6 and gives "cata" and the full text; the root was added
        // just before.
        for (size_t i = 0; i <= encoded.size(); ++i) {
          if (i == encoded.size() || encoded[i] == '\0')
            subscribe(field, encoded.substr(0, i), d, 0);
        }
        // Facets are always fast, their values sorted per document.
        fastfield::testutil::DocValues& column = fast_[{"tag", kestrix_columnar::ColumnType::Str}];
        column.resize(num_docs_);
        column[d].push_back(encoded);
        std::sort(column[d].begin(), column[d].end());
      } else if (field == s_.blob) {
        const std::vector<uint8_t>& bytes = (*value.as_bytes());
        subscribe(field, std::string(bytes.begin(), bytes.end()), d, 0);
      } else if (field == s_.addr) {
        const auto& ip = (*value.as_ip_addr());
        subscribe(field, std::string(ip.begin(), ip.end()), d, 0);
        ++lengths[field.field_id()];
      } else if (field == s_.attrs) {
        // Objects of string and number leaves one level deep.
        for (const auto& [key, leaf] : (*value.as_object())) {
          if (leaf.kind() == OwnedValue::Kind::Str) {
            // The key stands first so that the whole chain is string concatenation; two characters
            // added to each other would give a number.
            const std::string prefix = key + '\0' + 's';
            text_with_prefix(field, prefix, d, (*leaf.as_str()), json_state[key]);
          } else {
            // Numbers inside JSON keep documents only, whatever the field
            // records.
            const std::string term =
                key + '\0' + 'i' + fast_bytes(schema::i64_to_u64((*leaf.as_i64())));
            subscribe(field, term, d, 0);
            // Remembered by term because the field itself records positions, so finish() could not
            // tell these terms apart by the field's option.
            doc_only_terms_.insert(term);
          }
        }
      } else if (field == s_.id) {
        // The raw tokenizer keeps the whole value as one term, so no analyzer runs here.
        subscribe(field, (*value.as_str()), d, 0);
        fast_[{"id", kestrix_columnar::ColumnType::Str}].resize(num_docs_);
        fast_[{"id", kestrix_columnar::ColumnType::Str}][d].push_back((*value.as_str()));
      }
    }
    // The three fields of this schema that are indexed with norms get an entry for every document.
    // One without a value reads a length of 0, the same as the writer's padding.
    for (Field normed : {s_.title, s_.price, s_.addr}) {
      std::vector<uint8_t>& ids = norms_[normed.field_id()];
      ids.resize(num_docs_, 0);
      ids[d] = fieldnorm::length_to_fieldnorm_id(lengths[normed.field_id()]);
    }
  }

  // The segment's fast columns have a value list for every document.
  fastfield::testutil::ColumnDump fast() const {
    fastfield::testutil::ColumnDump out = fast_;
    // A column last touched by an earlier document is still short, so the copy is filled up with
    // empty lists.
    for (auto& [key, docs] : out) docs.resize(num_docs_);
    return out;
  }

  // The lookup creates an empty map for a field that never had a term, such as note, which matches
  // what read_postings() gives for it.
  const FieldPostings& postings(Field field) { return postings_[field.field_id()]; }
  const std::vector<uint8_t>& norms(Field field) { return norms_[field.field_id()]; }

  // Term frequencies and positions as each field records them.
  void finish(const schema::Schema& schema) {
    // Until now each posting holds one position per occurrence, whatever the field records. This
    // pass runs once: it takes the frequency from the number of positions and then clears them
    // where they are not recorded, so a second pass would count 0.
    for (auto& [field, terms] : postings_) {
      const IndexRecordOption option = schema.get_field_entry(Field(field))
                                           .field_type()
                                           .index_record_option()
                                           .value_or(IndexRecordOption::Basic);
      for (auto& [term, list] : terms) {
        const bool doc_only = doc_only_terms_.contains(term);
        for (Posting& p : list) {
          // Counted before the next line may clear the positions. Without recorded frequencies the
          // value is 1, which is what the cursor returns for such postings.
          p.term_freq =
              schema::has_freq(option) && !doc_only ? static_cast<uint32_t>(p.positions.size()) : 1;
          if (!schema::has_positions(option) || doc_only) p.positions.clear();
        }
      }
    }
  }

 private:
  void subscribe(Field field, std::string term, DocId doc, uint32_t position) {
    std::vector<Posting>& list = postings_[field.field_id()][std::move(term)];
    // Documents are added in rising order, so looking at the last posting is enough to see whether
    // the term has already occurred in this document.
    if (list.empty() || list.back().doc != doc) list.push_back({doc, 0, {}});
    list.back().positions.push_back(position);
  }

  void text_with_prefix(Field field, const std::string& prefix, DocId doc, const std::string& text,
                        postings::PositionTracker& state) {
    auto stream = analyzer_.token_stream(text);
    // Starts at the current position, so a text without tokens still moves on by one. From 0, two
    // tokens of length one take 0 and 1, end becomes 2, and the next value starts at 3.
    uint32_t end = state.next_position;
    while (stream->advance()) {
      const tokenizer::Token& token = stream->token();
      const uint32_t start = state.next_position + static_cast<uint32_t>(token.position);
      subscribe(field, prefix + token.text, doc, start);
      // The largest end counts, not the last one, because a token may cover more than one
      // position.
      end = std::max(end, start + static_cast<uint32_t>(token.position_length));
      ++state.token_count;
    }
    state.next_position = end + 1;
  }

  void text(Field field, DocId doc, const std::string& text, postings::PositionTracker& state) {
    text_with_prefix(field, "", doc, text, state);
  }

  const RandomSchema& s_;
  tokenizer::TextAnalyzer analyzer_ = *tokenizer::TokenizerManager().get("default");
  DocId num_docs_ = 0;
  std::map<uint32_t, FieldPostings> postings_;
  std::map<uint32_t, std::vector<uint8_t>> norms_;
  fastfield::testutil::ColumnDump fast_;
  std::set<std::string> doc_only_terms_;  // of the JSON field
};

constexpr const char* WORDS[] = {"alpha", "beta", "gamma", "delta",  "Epsilon", "zeta", "eta",
                                 "theta", "iota", "kappa", "lambda", "mu",      "nu",   "xi"};

std::string random_text(std::mt19937_64& rng) {
  std::string text;
  // Between 0 and 5 words. Empty texts are wanted, since an empty value still moves the next one
  // on by a position.
  const size_t n = rng() % 6;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) text += rng() % 4 == 0 ? ", " : " ";
    text += WORDS[rng() % std::size(WORDS)];
  }
  return text;
}

Doc random_doc(const RandomSchema& s, std::mt19937_64& rng, uint32_t i) {
  Doc doc;
  // A count from 0 to max, both included, so fields may be missing, single or repeated.
  const auto times = [&](size_t max) { return rng() % (max + 1); };
  for (size_t k = times(3); k > 0; --k)
    doc.emplace_back(s.title, OwnedValue::str(random_text(rng)));
  for (size_t k = times(2); k > 0; --k) doc.emplace_back(s.body, OwnedValue::str(random_text(rng)));
  for (size_t k = times(2); k > 0; --k) doc.emplace_back(s.price, OwnedValue::u64(rng() % 50));
  for (size_t k = times(1); k > 0; --k) {
    doc.emplace_back(s.delta, OwnedValue::i64(static_cast<int64_t>(rng() % 21) - 10));
  }
  for (size_t k = times(1); k > 0; --k) {
    // Quarter steps from -1.0 to 1.0, which a double holds exactly.
    doc.emplace_back(s.ratio, OwnedValue::f64(static_cast<double>(rng() % 9) / 4.0 - 1.0));
  }
  for (size_t k = times(1); k > 0; --k) doc.emplace_back(s.flag, OwnedValue::boolean(rng() % 2));
  for (size_t k = times(2); k > 0; --k) {
    const int64_t nanos = (static_cast<int64_t>(rng() % 4000) - 2000) * 1'000'000;
    doc.emplace_back(s.when, OwnedValue::date(DateTime::from_timestamp_nanos(nanos)));
  }
  for (size_t k = times(2); k > 0; --k) {
    std::string facet = std::string("cat") + static_cast<char>('a' + rng() % 3);
    // Three top levels and three children of each make 12 facets in all, so documents share
    // ancestors and may hold the same facet twice.
    if (rng() % 2) facet += std::string(1, '\0') + static_cast<char>('a' + rng() % 3);
    doc.emplace_back(s.tag, OwnedValue::facet(schema::Facet::from_encoded_string(facet)));
  }
  for (size_t k = times(1); k > 0; --k) {
    // Zero and 0xFF bytes at the ends show whether terms keep raw bytes without cutting or
    // changing them.
    doc.emplace_back(s.blob, OwnedValue::bytes({0, static_cast<uint8_t>(rng() % 4), 0xFF}));
  }
  for (size_t k = times(1); k > 0; --k) {
    schema::document::Ipv6Addr ip{};
    ip[15] = static_cast<uint8_t>(rng() % 5);
    doc.emplace_back(s.addr, OwnedValue::ip_addr(ip));
  }
  for (size_t k = times(2); k > 0; --k) {
    schema::document::OwnedObject object;
    for (const char* key : {"k1", "k2"}) {
      // Each key is left out one time in three, so an object may also be empty and then adds no
      // term.
      if (rng() % 3 == 0) continue;
      object.emplace_back(key, rng() % 2 ? OwnedValue::str(random_text(rng))
                                         : OwnedValue::i64(static_cast<int64_t>(rng() % 5)));
    }
    doc.emplace_back(s.attrs, OwnedValue::object(std::move(object)));
  }
  if (rng() % 2) doc.emplace_back(s.note, OwnedValue::str(random_text(rng)));
  doc.emplace_back(s.id, OwnedValue::str("doc-" + std::to_string(i)));
  // Mixes the fields, so the writer's grouping by field and the store's keeping of document order
  // are both tested on every document.
  std::shuffle(doc.begin(), doc.end(), rng);
  return doc;
}

TEST_F(SegmentWriterTest, RandomDocumentsReadBackAsTheReferenceHasThem) {
  // The generator comes from the test kit's seeding, and every random choice of the test is drawn
  // from it.
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  const RandomSchema s = random_schema();
  const index::Index index = create(s.schema, {store::Compressor::Lz4, true, 2048});
  std::vector<Doc> docs;
  Reference reference(s);
  for (uint32_t i = 0; i < 600; ++i) {
    docs.push_back(random_doc(s, rng, i));
    reference.add(docs.back());
  }
  // Must follow the last add(), because it turns the collected occurrences into the frequencies
  // and positions that the fields record.
  reference.finish(s.schema);
  const index::Segment segment = write(index, docs);

  // note is in the list on purpose: it is not indexed, and both sides must give an empty map for
  // it.
  for (Field field : {s.title, s.body, s.price, s.delta, s.ratio, s.flag, s.when, s.tag, s.blob,
                      s.addr, s.attrs, s.note, s.id}) {
    SCOPED_TRACE(s.schema.get_field_name(field));
    EXPECT_EQ(read_postings(segment, field), reference.postings(field));
  }
  for (Field field : {s.title, s.price, s.addr}) {
    SCOPED_TRACE(s.schema.get_field_name(field));
    EXPECT_EQ(read_norms(segment, field), reference.norms(field));
  }
  EXPECT_EQ(read_norms(segment, s.body), std::nullopt);  // norms off
  EXPECT_EQ(read_norms(segment, s.delta), std::nullopt);

  const std::vector<Doc> stored = read_store(segment, static_cast<uint32_t>(docs.size()));
  for (size_t i = 0; i < docs.size(); ++i) {
    Doc expected;
    for (const auto& pair : docs[i]) {
      // The store keeps just the fields marked as stored, but in the order of the document, not in
      // the sorted order used for indexing.
      if (s.schema.get_field_entry(pair.first).is_stored()) expected.push_back(pair);
    }
    EXPECT_TRUE(stored[i] == expected) << "document " << i;
  }
  EXPECT_EQ(read_fast(segment), reference.fast());
}

// ---------------------------------------------------------------------------
// Edge cases, one field kind at a time.

// Postings of one term as (doc, positions) pairs.
std::vector<std::pair<DocId, std::vector<uint32_t>>> positions_of(const FieldPostings& postings,
                                                                  const std::string& term) {
  // An absent term gives an empty list, so a missing term shows up as a difference from the
  // expected positions.
  std::vector<std::pair<DocId, std::vector<uint32_t>>> out;
  auto it = postings.find(term);
  if (it == postings.end()) return out;
  for (const Posting& p : it->second) out.emplace_back(p.doc, p.positions);
  return out;
}

using Positions = std::vector<std::pair<DocId, std::vector<uint32_t>>>;

tokenizer::Token token(std::string text, uint64_t position) {
  tokenizer::Token t;
  t.text = std::move(text);
  t.position = position;
  return t;
}

// The text of the value is never among the expected terms: indexing uses the given tokens and
// their positions.
OwnedValue pre_tokenized(std::vector<tokenizer::Token> tokens) {
  return OwnedValue::pre_tok_str({"(pre-tokenized)", std::move(tokens)});
}

TEST_F(SegmentWriterTest, TheBudgetSizesTheTermTableAndTooSmallOnesAreRefused) {
  const index::Index index = create(schema::SchemaBuilder().build());
  // One byte below the smallest accepted budget, which is used further down.
  auto too_small = SegmentWriter::for_segment(24578, new_segment(index));
  EXPECT_THAT(too_small,
              IsErrWithText("An invalid argument was passed: 'per thread memory budget (=24578) is "
                            "too small. Raise the memory budget or lower the number of threads.'"));
  // Refused before any file is made.
  size_t files = 0;
  // The refused writer may leave no store file, since the budget is tested before the serializer
  // is created.
  for (const auto& entry : fs::directory_iterator(tmp_.path())) {
    files += entry.path().extension() == ".store" ? 1 : 0;
  }
  EXPECT_EQ(files, 0u);

  // A schema without fields: the writers differ only in their table.
  auto smallest = SegmentWriter::for_segment(24579, new_segment(index));
  ASSERT_THAT(smallest, IsOk());
  struct Case {
    uint64_t budget;
    size_t buckets;
  };
  // The numbers sit on both sides of a step. A third of 49155 is 16385 bytes, just above the 2048
  // * 8 = 16384 bytes of the larger table, while 49154 stays at 1024 buckets. From 12582915 on the
  // table stays at 524288, however large the budget.
  const Case cases[] = {{24579, 1024},
                        {49154, 1024},
                        {49155, 2048},
                        {12'582'914, 262'144},
                        {12'582'915, 524'288},
                        {16'666'666, 524'288},
                        {uint64_t{1} << 40, 524'288}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    auto writer = SegmentWriter::for_segment(c.budget, new_segment(index));
    ASSERT_THAT(writer, IsOk());
    // Subtracting the smallest writer cancels what the two have in common, which leaves eight
    // bytes for each additional bucket.
    EXPECT_EQ(writer->memory_usage() - smallest->memory_usage(), (c.buckets - 1024) * 8);
  }
}

TEST_F(SegmentWriterTest, TextValuesOfOneFieldFollowEachOtherWithAOnePositionGap) {
  schema::SchemaBuilder b;
  ASSERT_THAT(b.add_text_field(
                  "body", text_options(IndexRecordOption::WithFreqsAndPositions, "whitespace")),
              IsOk());
  const index::Index index = create(std::move(b).build());
  const Field body(0);
  // One byte over the limit, so this is the shortest token that is dropped.
  const std::string long_token(postings::MAX_TOKEN_LEN + 1, 'x');
  struct Case {
    const char* name;
    std::vector<OwnedValue> values;
    std::map<std::string, std::vector<uint32_t>> positions;
    uint32_t norm;
  };
  // In "three values", a takes 0 and ends at 1, the gap moves the next value to 2 and the third to
  // 4, so b lands on 5. In the pre-tokenized case q at 5 ends at 6, which puts a at 7. The norm
  // counts tokens, so the dropped long one is missing from its case's 3.
  const Case cases[] = {
      {"two values",
       {OwnedValue::str("a b"), OwnedValue::str("c")},
       {{"a", {0}}, {"b", {1}}, {"c", {3}}},
       3},
      {"three values",
       {OwnedValue::str("a"), OwnedValue::str("a"), OwnedValue::str("a b")},
       {{"a", {0, 2, 4}}, {"b", {5}}},
       4},
      {"a number is skipped",
       {OwnedValue::str("a"), OwnedValue::u64(7), OwnedValue::str("b")},
       {{"a", {0}}, {"b", {2}}},
       2},
      {"a long token leaves its position empty",
       {OwnedValue::str("a " + long_token + " b"), OwnedValue::str("c")},
       {{"a", {0}}, {"b", {2}}, {"c", {4}}},
       3},
      {"pre-tokenized values keep their positions",
       {pre_tokenized({token("p", 0), token("q", 5)}), OwnedValue::str("a")},
       {{"p", {0}}, {"q", {5}}, {"a", {7}}},
       3},
      {"an empty value still moves on by one",
       {OwnedValue::str(""), OwnedValue::str("a")},
       {{"a", {1}}},
       1},
  };
  std::vector<Doc> docs;
  // Each case becomes one document, so the index of a case is also its document id in the checks
  // below.
  for (const Case& c : cases) {
    Doc doc;
    for (const OwnedValue& v : c.values) doc.emplace_back(body, v);
    docs.push_back(std::move(doc));
  }
  std::vector<std::string> warnings;
  // The sink writes into the local list, so it is in place just for the write and the previous one
  // is put back before the list goes out of scope.
  kx::log::Sink previous =
      kx::log::set_sink([&](kx::log::Level level, std::string_view target, std::string_view text) {
        if (level == kx::log::Level::Warn)
          warnings.push_back(std::string(target) + ": " + std::string(text));
      });
  const index::Segment segment = write(index, docs);
  kx::log::set_sink(std::move(previous));
  // Exactly one warning, from the one long token. The number 65531 is its length.
  EXPECT_THAT(warnings, ::testing::ElementsAre(
                            "kestrix::postings::postings_writer: A token exceeding MAX_TOKEN_LEN "
                            "(65531>65530) was dropped. Search for MAX_TOKEN_LEN in the "
                            "documentation for more information."));

  const FieldPostings postings = read_postings(segment, body);
  std::map<std::string, Positions> expected;
  for (DocId d = 0; d < std::size(cases); ++d) {
    // Cases are visited in rising order, so each term's list comes out sorted by document, like
    // the postings.
    for (const auto& [term, positions] : cases[d].positions)
      expected[term].emplace_back(d, positions);
  }
  // Comparing the sizes also catches terms that nobody expected, such as the long token.
  EXPECT_EQ(postings.size(), expected.size());
  for (const auto& [term, list] : expected) {
    SCOPED_TRACE(term);
    EXPECT_EQ(positions_of(postings, term), list);
  }
  const std::optional<std::vector<uint8_t>> norms = read_norms(segment, body);
  ASSERT_TRUE(norms.has_value());
  for (DocId d = 0; d < std::size(cases); ++d) {
    SCOPED_TRACE(cases[d].name);
    // Lengths as small as these are their own norm ids, so the token count can be compared
    // directly.
    EXPECT_EQ((*norms)[d], cases[d].norm);
  }
}

TEST_F(SegmentWriterTest, ANumberInATextFieldIsStoredAndFastButNotIndexed) {
  schema::SchemaBuilder b;
  schema::TextOptions title = text_options(IndexRecordOption::Basic, "default", true);
  title.fast = schema::FastFieldTextOptions::enabled(true);
  ASSERT_THAT(b.add_text_field("title", title), IsOk());
  const index::Index index = create(std::move(b).build());
  const Doc doc = {{Field(0), OwnedValue::u64(7)}};
  const index::Segment segment = write(index, {doc});
  // The check lets any value into a text field, and index_text_values() then passes over it, so
  // the document is accepted without a term and with a norm of 0.
  EXPECT_TRUE(read_postings(segment, Field(0)).empty());
  EXPECT_EQ(read_norms(segment, Field(0)), std::vector<uint8_t>{0});
  EXPECT_TRUE(read_store(segment, 1) == std::vector<Doc>{doc});
  const fastfield::testutil::ColumnDump fast = read_fast(segment);
  // A numerical column beside the text one; a small number is kept as I64.
  EXPECT_EQ(fast.at({"title", kestrix_columnar::ColumnType::I64}),
            fastfield::testutil::DocValues{{"7"}});
}

TEST_F(SegmentWriterTest, JsonPathsKeepTheirOwnPositionsAndAreOrderedByTheirBytes) {
  for (bool expand_dots : {false, true}) {
    SCOPED_TRACE(expand_dots);
    // Each round has its own schema and therefore needs a folder of its own.
    TempDir tmp;
    schema::SchemaBuilder b;
    schema::JsonObjectOptions options;
    options.indexing =
        schema::TextFieldIndexing().set_record(IndexRecordOption::WithFreqsAndPositions);
    options.expand_dots_enabled = expand_dots;
    ASSERT_THAT(b.add_json_field("attrs", options), IsOk());
    auto created = index::IndexBuilder().with_schema(std::move(b).build()).create_index(tmp.path());
    ASSERT_THAT(created, IsOk());
    const Field attrs(0);
    auto object = [](std::vector<std::pair<std::string, OwnedValue>> pairs) {
      return OwnedValue::object(std::move(pairs));
    };
    const std::vector<Doc> docs = {
        {{attrs, object({{"z", OwnedValue::str("x y")}, {"a.b", OwnedValue::str("w")}})},
         {attrs, object({{"z", OwnedValue::str("x")}})}},
        // A new document starts every path at 0 again.
        {{attrs,
          object({{"z", OwnedValue::str("y")}, {"a", object({{"c", OwnedValue::u64(5)}})}})}},
    };
    const index::Segment segment = write(*created, docs);
    const FieldPostings postings = read_postings(segment, attrs);
    std::vector<std::string> terms;
    for (const auto& [term, list] : postings) terms.push_back(term);
    // With dots expanded the key "a.b" becomes two path steps joined by the byte 1. The literal is
    // split because a hex escape would otherwise take in the b as a further digit.
    const std::string dotted = expand_dots ? "a\x01"
                                             "b"
                                           : "a.b";
    // Paths rank by their bytes, so the terms come in the order of their
    // whole bytes.
    std::vector<std::string> expected = {dotted + std::string("\0sw", 3),
                                         std::string("a\x01"
                                                     "c\0i",
                                                     5) +
                                             fast_bytes(schema::i64_to_u64(5)),
                                         std::string("z\0sx", 4), std::string("z\0sy", 4)};
    // The order depends on the round: the byte 1 sorts before the dot, so "a.b" comes after the
    // path of a and c, while the expanded form comes before it because b is less than c.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(terms, expected);
    // In document 0 the first object puts x at 0 and y at 1 under z, and the second object
    // continues at 3. The text under the other path starts at 0, untouched by z.
    EXPECT_EQ(positions_of(postings, std::string("z\0sx", 4)), (Positions{{0, {0, 3}}}));
    EXPECT_EQ(positions_of(postings, std::string("z\0sy", 4)), (Positions{{0, {1}}, {1, {0}}}));
    EXPECT_EQ(positions_of(postings, dotted + std::string("\0sw", 3)), (Positions{{0, {0}}}));
  }
}

TEST_F(SegmentWriterTest, ScalarTermsByType) {
  schema::SchemaBuilder b;
  const Field when = b.add_date_field("when", {.indexed = true}).value();
  const Field count = b.add_u64_field("count", {.indexed = true, .fieldnorms = true}).value();
  const Field tag = b.add_facet_field("tag", {}).value();
  const Field raw = b.add_bytes_field("raw", {.indexed = true}).value();
  const index::Index index = create(std::move(b).build());
  const auto date = [](int64_t millis) {
    return OwnedValue::date(DateTime::from_timestamp_nanos(millis * 1'000'000));
  };
  const auto facet = [](std::string encoded) {
    return OwnedValue::facet(schema::Facet::from_encoded_string(std::move(encoded)));
  };
  // 1900 and 1100 milliseconds both become second 1, so documents 0 and 1 share a term. -1500
  // becomes -1 and -999 becomes 0; rounding down would have given -2 and -1.
  const std::vector<Doc> docs = {
      {{when, date(1900)}, {count, OwnedValue::u64(3)}, {count, OwnedValue::u64(3)}},
      {{when, date(1100)},
       {tag, facet(std::string("a\0b", 3))},
       {tag, facet(std::string("a\0c", 3))}},
      {{when, date(-1500)}, {raw, OwnedValue::bytes({})}, {raw, OwnedValue::bytes({0, 1})}},
      {{when, date(-999)}},
  };
  const index::Segment segment = write(index, docs);
  const auto seconds = [](int64_t s) { return fast_bytes(schema::i64_to_u64(s * 1'000'000'000)); };
  // Dates truncate toward zero to whole seconds.
  EXPECT_EQ(read_postings(segment, when), (FieldPostings{{seconds(-1), {{2, 1, {}}}},
                                                         {seconds(0), {{3, 1, {}}}},
                                                         {seconds(1), {{0, 1, {}}, {1, 1, {}}}}}));
  // One document per term, its norm the number of values; none elsewhere.
  EXPECT_EQ(read_postings(segment, count), (FieldPostings{{fast_bytes(3), {{0, 1, {}}}}}));
  // Document 0 has the value 3 twice, hence one posting but a norm of 2. The documents after it
  // have no count and get 0 from the padding in finalize().
  EXPECT_EQ(read_norms(segment, count), (std::vector<uint8_t>{2, 0, 0, 0}));
  // A facet is its root, each ancestor and itself.
  EXPECT_EQ(read_postings(segment, tag), (FieldPostings{{"", {{1, 1, {}}}},
                                                        {"a", {{1, 1, {}}}},
                                                        {std::string("a\0b", 3), {{1, 1, {}}}},
                                                        {std::string("a\0c", 3), {{1, 1, {}}}}}));
  // An empty byte value is a term of its own, the empty one, and is not skipped.
  EXPECT_EQ(read_postings(segment, raw),
            (FieldPostings{{"", {{2, 1, {}}}}, {std::string("\0\1", 2), {{2, 1, {}}}}}));
}

TEST_F(SegmentWriterTest, FieldsThatAreNotIndexedOnlyReachTheStore) {
  schema::SchemaBuilder b;
  schema::TextOptions stored_only;
  stored_only.stored = true;
  const Field note = b.add_text_field("note", stored_only).value();
  // Norms are asked for here, but the field is not indexed, so no norms section is written for it
  // either.
  const Field count = b.add_u64_field("count", {.fieldnorms = true, .stored = true}).value();
  const index::Index index = create(std::move(b).build());
  const std::vector<Doc> docs = {{{note, OwnedValue::str("hello")}, {count, OwnedValue::u64(1)}},
                                 {{count, OwnedValue::i64(-1)}}};  // not indexed: no type check
  const index::Segment segment = write(index, docs);
  // The four files of the inverted index are there, without any section.
  for (SegmentComponent component : {SegmentComponent::Terms, SegmentComponent::Postings,
                                     SegmentComponent::Positions, SegmentComponent::FieldNorms}) {
    auto file = segment.open_read(component);
    ASSERT_THAT(file, IsOk());
    auto composite = directory::CompositeFile::open(*file);
    ASSERT_THAT(composite, IsOk());
    EXPECT_FALSE(composite->open_read(note.field_id()).has_value());
    EXPECT_FALSE(composite->open_read(count.field_id()).has_value());
  }
  // The second document keeps its signed -1 in an unsigned field, which shows that the store takes
  // values as they were given.
  EXPECT_TRUE(read_store(segment, 2) == docs);
}

TEST_F(SegmentWriterTest, RefusedDocumentsLeaveNoTraceAndTheOthersStay) {
  schema::SchemaBuilder b;
  // The order of these declarations matters to the expected errors, since the lowest refused field
  // id is the one reported: title 0, price 1, attrs 2, tag 3, weight 4, meta 5.
  const Field title =
      b.add_text_field("title",
                       text_options(IndexRecordOption::WithFreqsAndPositions, "default", true))
          .value();
  const Field price =
      b.add_u64_field("price", {.indexed = true, .fieldnorms = true, .fast = true}).value();
  schema::JsonObjectOptions json;
  json.indexing = schema::TextFieldIndexing();
  const Field attrs = b.add_json_field("attrs", json).value();
  const Field tag = b.add_facet_field("tag", {}).value();
  const Field weight = b.add_u64_field("weight", {.fast = true}).value();
  schema::JsonObjectOptions fast_json;
  fast_json.fast = schema::FastFieldTextOptions::enabled(true);
  const Field meta = b.add_json_field("meta", fast_json).value();
  const index::Index index = create(std::move(b).build());
  index::Segment segment = new_segment(index);
  auto writer = SegmentWriter::for_segment(16'666'666, segment);
  ASSERT_THAT(writer, IsOk());
  // The title comes first, because the check of the store takes element 0 of each document. Its
  // two words give the norm 2 expected below.
  const auto good = [&](uint64_t i) {
    return Doc{{title, OwnedValue::str("good " + std::to_string(i))},
               {price, OwnedValue::u64(i)},
               {tag, OwnedValue::facet(schema::Facet::from_encoded_string("t"))}};
  };
  struct Bad {
    Doc doc;
    const char* error;
  };
  // Each bad document has good values first, so a partial document would
  // show. The fast fields are asked first, as they take the values first.
  const Bad bads[] = {
      {{{title, OwnedValue::str("bad")}, {price, OwnedValue::i64(-1)}},
       "An invalid argument was passed: 'Input type forbidden. This column has been forced to "
       "type U64, received I64(-1)'"},
      {{{title, OwnedValue::str("bad")},
        {tag, OwnedValue::str("bad")},
        {weight, OwnedValue::i64(2)}},
       "An invalid argument was passed: 'Input type forbidden. This column has been forced to "
       "type U64, received I64(2)'"},
      {{{title, OwnedValue::str("bad")},
        {meta, OwnedValue::object({{"k", OwnedValue::u64(1)}, {"b", OwnedValue::bytes({1})}})}},
       "An invalid argument was passed: 'not implemented: Bytes support in dynamic fields is not "
       "yet implemented'"},
      {{{title, OwnedValue::str("bad")},
        {price, OwnedValue::u64(1)},
        {price, OwnedValue::str("2")}},
       "Schema error: 'Expected a U64 for field \"price\"'"},
      {{{tag, OwnedValue::str("bad")}, {price, OwnedValue::array({OwnedValue::u64(3)})}},
       "Schema error: 'Expected a U64 for field \"price\"'"},
      {{{price, OwnedValue::u64(1)}, {tag, OwnedValue::str("bad")}},
       "Schema error: 'Expected a Facet for field \"tag\"'"},
      {{{title, OwnedValue::str("bad")},
        {attrs, OwnedValue::object({{"k", OwnedValue::str("bad")},
                                    {"f", OwnedValue::facet(schema::Facet::root())}})}},
       "Schema error: 'not implemented: Facet support in dynamic fields is not yet implemented'"},
  };
  std::vector<Doc> kept;
  Opstamp opstamp = 0;
  std::vector<Opstamp> kept_opstamps;
  for (size_t i = 0; i < std::size(bads); ++i) {
    SCOPED_TRACE(i);
    kept.push_back(good(i));
    ASSERT_THAT(writer->add_document({++opstamp, compact(kept.back())}), IsOk());
    kept_opstamps.push_back(opstamp);
    // A refused document uses up an opstamp but must not appear in the result, so the seven kept
    // ones carry 1, 3, 5 and so on up to 13.
    EXPECT_THAT(writer->add_document({++opstamp, compact(bads[i].doc)}),
                IsErrWithText(bads[i].error));
    // The count has not moved, so the next good document takes the id that follows the last good
    // one.
    EXPECT_EQ(writer->max_doc(), kept.size());
  }
  auto opstamps = std::move(writer).value().finalize();
  ASSERT_THAT(opstamps, IsOk());
  EXPECT_EQ(opstamps.value(), kept_opstamps);

  const uint32_t n = static_cast<uint32_t>(kept.size());
  std::vector<Doc> stored_titles;
  // title is the one stored field of the schema, so the price and the tag are missing from the
  // stored documents.
  for (const Doc& doc : kept) stored_titles.push_back({doc[0]});
  EXPECT_TRUE(read_store(segment, n) == stored_titles);
  const FieldPostings titles = read_postings(segment, title);
  EXPECT_FALSE(titles.contains("bad"));
  EXPECT_EQ(titles.at("good").size(), n);
  // Each kept document has its own price, from 0 to n - 1, so the number of terms equals the
  // number of documents. The 1 from refused documents must not add postings.
  EXPECT_EQ(read_postings(segment, price).size(), n);
  // The refused object had a good string before its facet, and even that string must leave no
  // term.
  EXPECT_TRUE(read_postings(segment, attrs).empty());
  EXPECT_EQ(read_norms(segment, title), std::vector<uint8_t>(n, 2));
  fastfield::testutil::DocValues prices;
  for (uint32_t i = 0; i < n; ++i) prices.push_back({std::to_string(i)});
  const fastfield::testutil::ColumnDump fast = read_fast(segment);
  EXPECT_EQ(fast.at({"price", kestrix_columnar::ColumnType::U64}), prices);
  // Only the good documents' columns: weight declared and empty, no meta.
  EXPECT_EQ(fast.at({"weight", kestrix_columnar::ColumnType::U64}),
            fastfield::testutil::DocValues(n));
  EXPECT_EQ(fast.size(), 3u);  // price, tag, weight
}

TEST_F(SegmentWriterTest, CreationFailsOnMissingAnalyzersAndUncreatableFiles) {
  schema::SchemaBuilder b;
  ASSERT_THAT(b.add_u64_field("plain", {}), IsOk());
  ASSERT_THAT(b.add_text_field("title", text_options(IndexRecordOption::Basic, "nowhere")), IsOk());
  const index::Index index = create(std::move(b).build());
  // The field without text options passes with the default analyzer, so the error names title, the
  // first field whose tokenizer is unknown.
  EXPECT_THAT(SegmentWriter::for_segment(16'666'666, new_segment(index)),
              IsErrWithText("Schema error: 'Error getting tokenizer for field: title'"));

  TempDir tmp;
  schema::SchemaBuilder fast;
  schema::TextOptions id;
  // This name is looked up among the tokenizers for fast fields, a separate set, and the fast
  // fields writer reports it with an error of another kind.
  id.fast = schema::FastFieldTextOptions::EnabledWithTokenizer{schema::TokenizerName("nowhere")};
  ASSERT_THAT(fast.add_text_field("id", id), IsOk());
  auto fast_index =
      index::IndexBuilder().with_schema(std::move(fast).build()).create_index(tmp.path());
  ASSERT_THAT(fast_index, IsOk());
  EXPECT_THAT(SegmentWriter::for_segment(16'666'666, new_segment(*fast_index)),
              IsErrWithText("An invalid argument was passed: 'Tokenizer \"nowhere\" not found'"));

  // A file that is already there is not created again: the serializer's
  // error, unchanged.
  const index::Segment segment = new_segment(*fast_index);
  kx::testkit::write_file(tmp.path() / segment.relative_path(SegmentComponent::Terms), {});
  auto failed = SegmentWriter::for_segment(16'666'666, segment);
  ASSERT_FALSE(failed.is_ok());
  // This index also has the unknown tokenizer, but the files are created before the tokenizers are
  // looked up, so the error about the existing file comes first.
  EXPECT_TRUE(failed.error().is<KestrixError::OpenWriteError>()) << failed.error().debug();
}

// Writes that fail while documents arrive (the store) or in finalize. With
// the compressor thread the store's failure reaches the owner at a later
// document or at finalize, and the thread is joined either way.
TEST_F(SegmentWriterTest, FailedWritesAreIoErrors) {
  using directory::testutil::FaultOp;
  struct Case {
    SegmentComponent component;
    bool dedicated_thread;
  };
  // The store is tried with and without the compressor thread, because its failure can surface at
  // different moments. Norms, postings and fast fields are written in finalize().
  const Case cases[] = {{SegmentComponent::Store, false},      {SegmentComponent::Store, true},
                        {SegmentComponent::FieldNorms, false}, {SegmentComponent::Postings, false},
                        {SegmentComponent::FastFields, false}, {SegmentComponent::Postings, true}};
  for (const auto& [component, dedicated_thread] : cases) {
    TempDir tmp;
    schema::SchemaBuilder b;
    const Field title =
        b.add_text_field("title", text_options(IndexRecordOption::WithFreqs, "default", true))
            .value();
    const Field count = b.add_u64_field("count", {.fast = true}).value();
    ASSERT_THAT(index::IndexBuilder()
                    .with_schema(std::move(b).build())
                    .with_settings({store::Compressor::None, dedicated_thread, 256})
                    .create_index(tmp.path()),
                IsOk());
    // The index is created normally and then opened again over a directory that can be told to
    // fail, so that the setup itself cannot hit the fault.
    directory::testutil::FaultyDirectory faulty(tmp.path());
    index::SegmentMetaInventory inventory;
    auto managed = directory::ManagedDirectory::wrap(faulty.box_clone());
    ASSERT_THAT(managed, IsOk());
    auto metas = index::load_metas(*managed, inventory);
    ASSERT_THAT(metas, IsOk());
    const index::Index index =
        index::Index::open_from_metas(std::move(managed).value(), *metas, inventory);
    const index::Segment segment = new_segment(index);
    SCOPED_TRACE(::testing::Message() << segment.relative_path(component).string()
                                      << (dedicated_thread ? ", compressor thread" : ""));
    auto writer = SegmentWriter::for_segment(16'666'666, segment);
    ASSERT_THAT(writer, IsOk());
    // Injected after the writer exists, so that creating the files succeeds. With and_later set,
    // the writes that follow the first failing one fail as well.
    faulty.inject(
        {.op = FaultOp::Write, .and_later = true, .path = segment.relative_path(component)});
    KestrixResult<void> added;
    // The loop ends at the first error, since the writer may not take another document after that.
    // For components written in finalize() it runs through all 2000 documents.
    for (uint64_t i = 0; i < 2000 && added.is_ok(); ++i) {
      added = writer->add_document(
          {i, compact({{title, OwnedValue::str("some words to store " + std::to_string(i))},
                       {count, OwnedValue::u64(i)}})});
    }
    if (!added.is_ok()) {
      // The store's file is damaged: the segment is lost.
      EXPECT_TRUE(added.error().is<KestrixError::IoError>()) << added.error().debug();
      // A death test runs its statement in a child process, so the assertion ends that child while
      // this process keeps its writer and destroys it normally, joining the compressor thread.
      EXPECT_DEATH((void)std::move(writer).value().finalize(),
                   "a segment writer that failed is dropped, not used again");
      continue;
    }
    KestrixResult<std::vector<Opstamp>> finalized = std::move(writer).value().finalize();
    // Reached when every document was accepted. The fault must then come out here, whether it
    // waited in the compressor thread or hit a file that finalize() writes.
    ASSERT_FALSE(finalized.is_ok());
    EXPECT_TRUE(finalized.error().is<KestrixError::IoError>()) << finalized.error().debug();
    // Without the thread the store's first write fails in add_document.
    EXPECT_TRUE(component != SegmentComponent::Store || dedicated_thread);
  }
}

}  // namespace
}  // namespace segment_writer_test
}  // namespace kestrix::indexer
