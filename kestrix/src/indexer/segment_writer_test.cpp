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
#include "kestrix/postings/postings_writer.h"
#include "kestrix/postings/segment_postings.h"
#include "kestrix/schema/document/owned_value.h"
#include "kestrix/schema/document/stored_document.h"
#include "kestrix/store/reader.h"
#include "kestrix/termdict/termdict.h"
#include "kestrix/tokenizer/tokenizer_manager.h"
#include "kestrix_columnar/columnar/reader/columnar_reader.h"
#include "kx/log.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix::indexer {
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
  for (int i = 0; i < 8; ++i)
    out[static_cast<size_t>(i)] = static_cast<char>(value >> (56 - 8 * i));
  return out;
}

struct Posting {
  DocId doc;
  uint32_t term_freq;
  std::vector<uint32_t> positions;
  bool operator==(const Posting&) const = default;
};

void PrintTo(const Posting& p, std::ostream* os) {
  *os << "{doc " << p.doc << ", tf " << p.term_freq << ", positions "
      << ::testing::PrintToString(p.positions) << "}";
}

// Term value bytes to their postings.
using FieldPostings = std::map<std::string, std::vector<Posting>>;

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
  const IndexRecordOption option =
      segment.schema().get_field_entry(field).field_type().index_record_option().value_or(
          IndexRecordOption::Basic);
  bool present = false;
  const kestrix_common::FileSlice terms =
      section_of(segment, SegmentComponent::Terms, field, &present);
  FieldPostings out;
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
      if (schema::has_positions(option)) cursor->append_positions_with_offset(0, posting.positions);
      list.push_back(std::move(posting));
    }
    EXPECT_THAT(cursor->status(), IsOk());
    EXPECT_EQ(list.size(), stream->value().doc_freq);
  }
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
      out.emplace_back(field, OwnedValue::from_value(value));
    }
    docs.push_back(std::move(out));
  }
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
  index::Index create(schema::Schema schema, index::IndexSettings settings = {}) {
    auto created = index::IndexBuilder()
                       .with_schema(std::move(schema))
                       .with_settings(settings)
                       .create_index(tmp_.path());
    EXPECT_THAT(created, IsOk());
    return std::move(created).value();
  }

  static index::Segment new_segment(const index::Index& index) {
    return index.segment(index.create_segment_meta(index::SegmentId::generate_random(), 0));
  }

  // A segment of the documents, opstamps 1, 2, ...; finalized.
  static index::Segment write(const index::Index& index, const std::vector<Doc>& docs,
                              uint64_t budget = 16'666'666) {
    index::Segment segment = new_segment(index);
    auto writer = SegmentWriter::for_segment(budget, segment);
    EXPECT_THAT(writer, IsOk());
    Opstamp opstamp = 0;
    for (const Doc& doc : docs) {
      EXPECT_THAT(writer->add_document({++opstamp, compact(doc)}), IsOk());
    }
    EXPECT_EQ(writer->max_doc(), docs.size());
    auto opstamps = std::move(writer).value().finalize();
    EXPECT_THAT(opstamps, IsOk());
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

RandomSchema random_schema() {
  schema::SchemaBuilder b;
  RandomSchema s;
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
  explicit Reference(const RandomSchema& s) : s_(s) {}

  void add(const Doc& doc) {
    const DocId d = num_docs_++;
    std::map<uint32_t, postings::PositionTracker> text_state;  // by field
    std::map<std::string, postings::PositionTracker> json_state;
    std::map<uint32_t, uint32_t> lengths;
    for (const auto& [field, value] : doc) {
      if (field == s_.title || field == s_.body) {
        // Each field's values in document order; the gap rule.
        postings::PositionTracker& state = text_state[field.field_id()];
        text(field, d, (*value.as_str()), state);
        lengths[field.field_id()] = state.token_count;
      } else if (field == s_.price) {
        subscribe(field, fast_bytes((*value.as_u64())), d, 0);
        ++lengths[field.field_id()];
        fast_[{"price", kestrix_columnar::ColumnType::U64}].resize(num_docs_);
        fast_[{"price", kestrix_columnar::ColumnType::U64}][d].push_back(
            std::to_string((*value.as_u64())));
      } else if (field == s_.delta) {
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
            const std::string prefix = key + '\0' + 's';
            text_with_prefix(field, prefix, d, (*leaf.as_str()), json_state[key]);
          } else {
            // Numbers inside JSON keep documents only, whatever the field
            // records.
            const std::string term =
                key + '\0' + 'i' + fast_bytes(schema::i64_to_u64((*leaf.as_i64())));
            subscribe(field, term, d, 0);
            doc_only_terms_.insert(term);
          }
        }
      } else if (field == s_.id) {
        subscribe(field, (*value.as_str()), d, 0);
        fast_[{"id", kestrix_columnar::ColumnType::Str}].resize(num_docs_);
        fast_[{"id", kestrix_columnar::ColumnType::Str}][d].push_back((*value.as_str()));
      }
    }
    for (Field normed : {s_.title, s_.price, s_.addr}) {
      std::vector<uint8_t>& ids = norms_[normed.field_id()];
      ids.resize(num_docs_, 0);
      ids[d] = fieldnorm::length_to_fieldnorm_id(lengths[normed.field_id()]);
    }
  }

  // The segment's fast columns have a value list for every document.
  fastfield::testutil::ColumnDump fast() const {
    fastfield::testutil::ColumnDump out = fast_;
    for (auto& [key, docs] : out) docs.resize(num_docs_);
    return out;
  }

  const FieldPostings& postings(Field field) { return postings_[field.field_id()]; }
  const std::vector<uint8_t>& norms(Field field) { return norms_[field.field_id()]; }

  // Term frequencies and positions as each field records them.
  void finish(const schema::Schema& schema) {
    for (auto& [field, terms] : postings_) {
      const IndexRecordOption option = schema.get_field_entry(Field(field))
                                           .field_type()
                                           .index_record_option()
                                           .value_or(IndexRecordOption::Basic);
      for (auto& [term, list] : terms) {
        const bool doc_only = doc_only_terms_.contains(term);
        for (Posting& p : list) {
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
    if (list.empty() || list.back().doc != doc) list.push_back({doc, 0, {}});
    list.back().positions.push_back(position);
  }

  void text_with_prefix(Field field, const std::string& prefix, DocId doc, const std::string& text,
                        postings::PositionTracker& state) {
    auto stream = analyzer_.token_stream(text);
    uint32_t end = state.next_position;
    while (stream->advance()) {
      const tokenizer::Token& token = stream->token();
      const uint32_t start = state.next_position + static_cast<uint32_t>(token.position);
      subscribe(field, prefix + token.text, doc, start);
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
  const size_t n = rng() % 6;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) text += rng() % 4 == 0 ? ", " : " ";
    text += WORDS[rng() % std::size(WORDS)];
  }
  return text;
}

Doc random_doc(const RandomSchema& s, std::mt19937_64& rng, uint32_t i) {
  Doc doc;
  const auto times = [&](size_t max) { return rng() % (max + 1); };
  for (size_t k = times(3); k > 0; --k)
    doc.emplace_back(s.title, OwnedValue::str(random_text(rng)));
  for (size_t k = times(2); k > 0; --k) doc.emplace_back(s.body, OwnedValue::str(random_text(rng)));
  for (size_t k = times(2); k > 0; --k) doc.emplace_back(s.price, OwnedValue::u64(rng() % 50));
  for (size_t k = times(1); k > 0; --k) {
    doc.emplace_back(s.delta, OwnedValue::i64(static_cast<int64_t>(rng() % 21) - 10));
  }
  for (size_t k = times(1); k > 0; --k) {
    doc.emplace_back(s.ratio, OwnedValue::f64(static_cast<double>(rng() % 9) / 4.0 - 1.0));
  }
  for (size_t k = times(1); k > 0; --k) doc.emplace_back(s.flag, OwnedValue::boolean(rng() % 2));
  for (size_t k = times(2); k > 0; --k) {
    const int64_t nanos = (static_cast<int64_t>(rng() % 4000) - 2000) * 1'000'000;
    doc.emplace_back(s.when, OwnedValue::date(DateTime::from_timestamp_nanos(nanos)));
  }
  for (size_t k = times(2); k > 0; --k) {
    std::string facet = std::string("cat") + static_cast<char>('a' + rng() % 3);
    if (rng() % 2) facet += std::string(1, '\0') + static_cast<char>('a' + rng() % 3);
    doc.emplace_back(s.tag, OwnedValue::facet(schema::Facet::from_encoded_string(facet)));
  }
  for (size_t k = times(1); k > 0; --k) {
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
      if (rng() % 3 == 0) continue;
      object.emplace_back(key, rng() % 2 ? OwnedValue::str(random_text(rng))
                                         : OwnedValue::i64(static_cast<int64_t>(rng() % 5)));
    }
    doc.emplace_back(s.attrs, OwnedValue::object(std::move(object)));
  }
  if (rng() % 2) doc.emplace_back(s.note, OwnedValue::str(random_text(rng)));
  doc.emplace_back(s.id, OwnedValue::str("doc-" + std::to_string(i)));
  std::shuffle(doc.begin(), doc.end(), rng);
  return doc;
}

TEST_F(SegmentWriterTest, RandomDocumentsReadBackAsTheReferenceHasThem) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  const RandomSchema s = random_schema();
  const index::Index index = create(s.schema, {store::Compressor::Lz4, true, 2048});
  std::vector<Doc> docs;
  Reference reference(s);
  for (uint32_t i = 0; i < 600; ++i) {
    docs.push_back(random_doc(s, rng, i));
    reference.add(docs.back());
  }
  reference.finish(s.schema);
  const index::Segment segment = write(index, docs);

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
      if (s.schema.get_field_entry(pair.first).is_stored()) expected.push_back(pair);
    }
    EXPECT_TRUE(stored[i] == expected) << "document " << i;
  }
  EXPECT_EQ(read_fast(segment), reference.fast());
}

}  // namespace
}  // namespace kestrix::indexer
