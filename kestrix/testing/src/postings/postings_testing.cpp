/*
 * Writes given or random posting lists through the inverted index serializer and returns the raw
 * postings and positions with one term info per term. The two write_postings overloads differ only
 * in where the bytes go, memory or a directory, and each passes an opening callback for writing
 * and one for reading to the same shared routine. Failures stop at an assertion and are not
 * returned, so callers get a plain value.
 */
#include "kestrix/postings/postings_testing.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "kestrix/directory/composite_file.h"
#include "kestrix/directory/test_writer_testing.h"
#include "kestrix/postings/serializer.h"
#include "kestrix/schema/schema.h"
#include "kestrix_common/bytes.h"
#include "kx/assert.h"

namespace kestrix::postings::testutil {

namespace {

// The only field gets the id 0, on which new_field(schema::Field(0)) and the open_read(0) of
// section rely.
schema::Schema one_field_schema(schema::IndexRecordOption record_option) {
  schema::SchemaBuilder builder;
  KX_ASSERT(builder
                .add_text_field("body",
                                {.indexing = schema::TextFieldIndexing{}.set_record(record_option)})
                .is_ok());
  return std::move(builder).build();
}

kestrix_common::FileSlice section(const kestrix_common::FileSlice& file) {
  auto composite = directory::CompositeFile::open(file);
  KX_ASSERT(composite.is_ok());
  std::optional<kestrix_common::FileSlice> sec = composite->open_read(0);
  KX_ASSERT(sec.has_value());
  return *sec;
}

using OpenWrite = std::function<directory::WritePtr(const char* suffix)>;
using OpenRead = std::function<kestrix_common::FileSlice(const char* suffix)>;

WrittenPostings write_with(const OpenWrite& open_write, const OpenRead& open_read,
                           schema::IndexRecordOption record_option,
                           const std::vector<TestTerm>& terms,
                           std::optional<fieldnorm::FieldNormReader> norms) {
  WrittenPostings out{record_option, {}, {}, {}};
  {
    // The serializer lives in an inner block, so it is closed and gone before the files are read
    // back.
    InvertedIndexSerializer serializer(open_write(".term"), open_write(".idx"), open_write(".pos"),
                                       one_field_schema(record_option));
    // The total is needed when the field is opened, before any term is written, hence a pass of
    // its own: frequencies 2 and 1 in one term and 3 in another give 6. A term without tfs adds
    // nothing.
    uint64_t total_tokens = 0;
    for (const TestTerm& t : terms) {
      for (uint32_t tf : t.tfs) total_tokens += tf;
    }
    auto field = serializer.new_field(schema::Field(0), total_tokens, std::move(norms));
    KX_ASSERT(field.is_ok());
    for (const TestTerm& t : terms) {
      KX_ASSERT(field
                    ->new_term(kestrix_common::as_bytes(t.key),
                               static_cast<uint32_t>(t.docs.size()), t.record_term_freq)
                    .is_ok());
      for (size_t i = 0; i < t.docs.size(); ++i) {
        // Empty positions or tfs mean that the term has none. Otherwise they run parallel to docs
        // and need an entry for each document.
        const std::vector<uint32_t> deltas =
            t.positions.empty() ? std::vector<uint32_t>() : position_deltas(t.positions[i]);
        field->write_doc(t.docs[i], t.tfs.empty() ? 0 : t.tfs[i], deltas);
      }
      KX_ASSERT(field->close_term().is_ok());
      // Taken after close_term, when all the documents of the term have been written.
      out.term_infos.push_back(field->current_term_info());
    }
    KX_ASSERT(std::move(field).value().close().is_ok());
    KX_ASSERT(std::move(serializer).close().is_ok());
  }
  // postings_data begins eight bytes into its section, whereas positions_data is its whole
  // section.
  auto postings = section(open_read(".idx")).slice_from(8);
  KX_ASSERT(postings.is_ok());
  out.postings_data = *postings;
  out.positions_data = section(open_read(".pos"));
  return out;
}

}  // namespace

// The first delta counts from 0, so 3, 7, 12 becomes 3, 4, 5. Positions must not descend, since
// the unsigned difference would wrap.
std::vector<uint32_t> position_deltas(const std::vector<uint32_t>& positions) {
  std::vector<uint32_t> deltas;
  uint32_t previous = 0;
  for (uint32_t p : positions) {
    deltas.push_back(p - previous);
    previous = p;
  }
  return deltas;
}

TestTerm random_term(std::mt19937_64& rng, std::string key, uint32_t doc_freq, DocId max_doc,
                     bool with_positions) {
  // With more documents asked for than there are ids, the drawing loop below could never fill the
  // set.
  KX_ASSERT(doc_freq <= max_doc);
  TestTerm t;
  t.key = std::move(key);
  // Dense or sparse, by the term.
  std::set<DocId> docs;
  // Above half of the ids, a shuffle picks them; otherwise ids are drawn until enough differ, and
  // at least half are still free at each draw. With a max_doc of 100, 60 documents are shuffled
  // and 50 are drawn. The product is taken in 64 bits so that it cannot overflow.
  if (uint64_t{doc_freq} * 2 > max_doc) {
    std::vector<DocId> all(max_doc);
    for (DocId d = 0; d < max_doc; ++d) all[d] = d;
    std::shuffle(all.begin(), all.end(), rng);
    docs.insert(all.begin(), all.begin() + doc_freq);
  } else {
    while (docs.size() < doc_freq) docs.insert(static_cast<DocId>(rng() % max_doc));
  }
  // The set hands the ids over in ascending order, without repeats.
  t.docs.assign(docs.begin(), docs.end());
  const uint32_t tf_scale = 1u << (rng() % 10);
  for (size_t i = 0; i < t.docs.size(); ++i) {
    // About three in four documents get a frequency of 1. The others get 1 up to tf_scale, a power
    // of two from 1 to 512 chosen once per term.
    const uint32_t tf = 1 + (rng() % 4 == 0 ? static_cast<uint32_t>(rng() % tf_scale) : 0);
    t.tfs.push_back(tf);
    if (with_positions) {
      std::set<uint32_t> positions;
      // The span is never below tf, so there are always enough distinct positions to draw. At the
      // smallest, a tf of 3 gives a span of 3 and the positions 0, 1 and 2.
      const uint32_t span = tf * (1 + static_cast<uint32_t>(rng() % 1000));
      while (positions.size() < tf) positions.insert(static_cast<uint32_t>(rng() % span));
      t.positions.emplace_back(positions.begin(), positions.end());
    }
  }
  return t;
}

WrittenPostings write_postings(schema::IndexRecordOption record_option,
                               const std::vector<TestTerm>& terms,
                               std::optional<fieldnorm::FieldNormReader> norms) {
  std::map<std::string, std::shared_ptr<directory::testutil::WriterRecord>> records;
  const OpenWrite open_write = [&](const char* suffix) {
    auto record = std::make_shared<directory::testutil::WriterRecord>();
    // The map shares ownership of the record with the writer, so the bytes are still there for
    // open_read once the writer is gone.
    records[suffix] = record;
    return directory::WritePtr(std::make_unique<directory::testutil::TestWriter>(record));
  };
  const OpenRead open_read = [&](const char* suffix) {
    return kestrix_common::FileSlice(kestrix_common::SharedBytes(records.at(suffix)->bytes));
  };
  return write_with(open_write, open_read, record_option, terms, std::move(norms));
}

WrittenPostings write_postings(directory::Directory& dir, const std::string& prefix,
                               schema::IndexRecordOption record_option,
                               const std::vector<TestTerm>& terms,
                               std::optional<fieldnorm::FieldNormReader> norms) {
  // The suffix is added to the prefix as it is, so a second call with the same prefix and
  // directory names the same three files.
  const OpenWrite open_write = [&](const char* suffix) {
    auto w = dir.open_write(prefix + suffix);
    KX_ASSERT(w.is_ok());
    return std::move(w).value();
  };
  const OpenRead open_read = [&](const char* suffix) {
    auto r = dir.open_read(prefix + suffix);
    KX_ASSERT(r.is_ok());
    return std::move(r).value();
  };
  return write_with(open_write, open_read, record_option, terms, std::move(norms));
}

}  // namespace kestrix::postings::testutil
