// Test helpers of the postings module: random postings of one term, and one
// field's postings written through the postings serializer into memory or
// into a directory, with the sections and TermInfos to read them back.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kestrix/directory/directory.h"
#include "kestrix/doc_id.h"
#include "kestrix/fieldnorm/reader.h"
#include "kestrix/postings/term_info.h"
#include "kestrix/schema/index_record_option.h"
#include "kestrix_common/file_slice.h"

namespace kestrix::postings::testutil {

// One term's postings as plain vectors: ascending docs, their frequencies
// and their ascending absolute positions (tf of them when kept).
struct TestTerm {
  std::string key;
  std::vector<DocId> docs;
  std::vector<uint32_t> tfs;
  std::vector<std::vector<uint32_t>> positions;
  bool record_term_freq = true;
};

// doc_freq documents below max_doc (>= doc_freq), with frequencies and
// positions drawn from the generator; gaps and frequencies vary in scale
// so that blocks get many bit widths.
TestTerm random_term(std::mt19937_64& rng, std::string key, uint32_t doc_freq, DocId max_doc,
                     bool with_positions);

// A field (number 0) of one text field with the record option, as written.
struct WrittenPostings {
  schema::IndexRecordOption record_option;
  kestrix_common::FileSlice postings_data;   // the section after its token count
  kestrix_common::FileSlice positions_data;  // the positions section
  std::vector<TermInfo> term_infos;          // by term, in the given order
};

// Writes the terms (keys strictly increasing) in memory.
WrittenPostings write_postings(schema::IndexRecordOption record_option,
                               const std::vector<TestTerm>& terms,
                               std::optional<fieldnorm::FieldNormReader> norms = std::nullopt);
// The same into files "<prefix>.term", ".idx" and ".pos" of the directory.
WrittenPostings write_postings(directory::Directory& dir, const std::string& prefix,
                               schema::IndexRecordOption record_option,
                               const std::vector<TestTerm>& terms,
                               std::optional<fieldnorm::FieldNormReader> norms = std::nullopt);

// The position deltas of one document: the first position, then each minus
// the one before.
std::vector<uint32_t> position_deltas(const std::vector<uint32_t>& positions);

}  // namespace kestrix::postings::testutil
