// Column index kinds. Full maps a document to its own value row; Optional
// ranks the document in its optional index; Multivalued reads start offsets,
// by document (version 1) or by the document's rank among the documents with
// values (version 2, which keeps long runs of empty documents out of the
// offsets). select_batch_in_place walks value rows and documents forward
// together, so a batch of ascending rows costs one pass. Opening checks the
// start offsets once (non-decreasing, sized to match the optional index), so
// that no query can read past them or walk without end. Layout:
// docs/formats/column_index.md.
#include "kestrix_columnar/column_index/column_index.h"

#include <algorithm>
#include <array>
#include <string>

#include "kestrix_columnar/column_values/u64_based.h"
#include "kestrix_common/binary.h"
#include "kestrix_common/bytes.h"

namespace kestrix_columnar::column_index {

namespace {

using column_values::Iterable;
using column_values::ValueIterator;
using kestrix_common::SharedBytes;

kx::IoError invalid(std::string message) {
  return kx::IoError(kx::IoErrorKind::InvalidData, std::move(message));
}

// 32-bit value rows seen as the 64-bit values the offset codecs take.
class WidenedRows final : public Iterable<uint64_t> {
 public:
  explicit WidenedRows(const Iterable<RowId>& rows) : rows_(&rows) {}
  std::unique_ptr<ValueIterator<uint64_t>> boxed_iter() const override {
    return std::make_unique<Iter>(rows_->boxed_iter());
  }

 private:
  class Iter final : public ValueIterator<uint64_t> {
   public:
    explicit Iter(std::unique_ptr<ValueIterator<RowId>> inner) : inner_(std::move(inner)) {}
    std::optional<uint64_t> next() override {
      const std::optional<RowId> v = inner_->next();
      if (!v) return std::nullopt;
      return uint64_t{*v};
    }

   private:
    std::unique_ptr<ValueIterator<RowId>> inner_;
  };
  const Iterable<RowId>* rows_;
};

// Loads start offsets and checks them in one batched pass: at least one
// entry (exactly `expected_entries` when given, checked before the pass so
// that its cost follows the stored documents), every value within 32 bits,
// never decreasing.
kx::IoResult<StartOffsets> load_start_offsets(const SharedBytes& bytes,
                                              std::optional<uint64_t> expected_entries) {
  KX_TRY(column_values::U64Reader reader, column_values::load_u64_reader(bytes));
  const auto [lo, hi, n] = std::visit(
      [](const auto& r) {
        return std::tuple<uint64_t, uint64_t, uint32_t>(r.min_value(), r.max_value(), r.num_vals());
      },
      reader);
  if (n == 0) return kx::Err(invalid("column index start offsets without any entry"));
  if (expected_entries && n != *expected_entries) {
    return kx::Err(invalid("multivalued column index start offsets do not match its documents"));
  }
  if (hi > UINT32_MAX || lo > hi) {
    return kx::Err(invalid("column index start offsets beyond 32-bit value rows"));
  }
  // Bit-packed values lie within the recorded bounds: equal bounds make a
  // constant column. The line codecs' values do not follow the bounds.
  const bool is_constant =
      std::holds_alternative<column_values::BitpackedReader>(reader) && lo == hi;
  StartOffsets column = std::visit(
      [](auto r) { return column_values::wrap_internal<RowId>(std::move(r)); }, std::move(reader));
  if (is_constant) return column;
  std::array<RowId, 1024> chunk;
  RowId previous = 0;
  for (uint64_t first = 0; first < n; first += chunk.size()) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(chunk.size(), n - first));
    column->get_range(first, std::span<RowId>(chunk.data(), len));
    for (size_t i = 0; i < len; ++i) {
      if (chunk[i] < previous) return kx::Err(invalid("column index start offsets decrease"));
      previous = chunk[i];
    }
  }
  return column;
}

// Keeps, from the front of rows, the distinct positions p (document or rank)
// whose offsets [start[p], start[p + 1]) hold each row, starting at p; p
// never passes last.
void walk_offsets(const column_values::ColumnValues<RowId>& start, uint32_t p, uint32_t last,
                  std::vector<RowId>& rows) {
  size_t kept = 0;
  RowId next_start = start.get_val(p + 1);
  for (const RowId v : rows) {
    while (v >= next_start && p < last) {
      ++p;
      next_start = start.get_val(p + 1);
    }
    if (kept == 0 || rows[kept - 1] != p) rows[kept++] = p;
  }
  rows.resize(kept);
}

}  // namespace

std::string_view cardinality_name(Cardinality cardinality) {
  switch (cardinality) {
    case Cardinality::Full: return "Full";
    case Cardinality::Optional: return "Optional";
    case Cardinality::Multivalued: return "Multivalued";
  }
  return "?";
}

// --- MultivaluedIndex ---

bool MultivaluedIndex::has_value(RowId doc) const {
  const RowRange rows = value_row_ids(doc);
  return rows.begin < rows.end;
}

RowRange MultivaluedIndex::value_row_ids(RowId doc) const {
  if (const auto* v1 = std::get_if<MultivaluedIndexV1>(&index_)) {
    const auto& start = *v1->start_index_column;
    if (doc >= start.num_vals() - 1) return {0, 0};
    return {start.get_val(doc), start.get_val(doc + 1)};
  }
  const auto& v2 = std::get<MultivaluedIndexV2>(index_);
  const std::optional<uint32_t> r = v2.optional_index.rank_if_exists(doc);
  if (!r) return {0, 0};
  return {v2.start_index_column->get_val(*r), v2.start_index_column->get_val(*r + 1)};
}

RowRange MultivaluedIndex::docid_range_to_rowids(RowId begin, RowId end) const {
  if (const auto* v1 = std::get_if<MultivaluedIndexV1>(&index_)) {
    const auto& start = *v1->start_index_column;
    // Documents past the last one own no rows past the last offset.
    const uint32_t num_docs = start.num_vals() - 1;
    return {start.get_val(std::min(begin, num_docs)), start.get_val(std::min(end, num_docs))};
  }
  const auto& v2 = std::get<MultivaluedIndexV2>(index_);
  return {v2.start_index_column->get_val(v2.optional_index.rank(begin)),
          v2.start_index_column->get_val(v2.optional_index.rank(end))};
}

void MultivaluedIndex::select_batch_in_place(RowId doc_start, std::vector<RowId>& rows) const {
  if (rows.empty()) return;
  if (const auto* v1 = std::get_if<MultivaluedIndexV1>(&index_)) {
    const auto& start = *v1->start_index_column;
    const uint32_t num_docs = start.num_vals() - 1;
    KX_ASSERT_MSG(doc_start < num_docs && start.get_val(doc_start) <= rows[0],
                  "assertion failed: self.start_index_column.get_val(docid_start) <= ranks[0]");
    walk_offsets(start, doc_start, num_docs - 1, rows);
    return;
  }
  const auto& v2 = std::get<MultivaluedIndexV2>(index_);
  const uint32_t num_ranks = v2.optional_index.num_non_null_rows();
  const uint32_t p = v2.optional_index.rank(doc_start);
  KX_ASSERT_MSG(p < num_ranks && v2.start_index_column->get_val(p) <= rows[0],
                "assertion failed: cur_pos_in_idx <= ranks[0]");
  walk_offsets(*v2.start_index_column, p, num_ranks - 1, rows);
  // The kept ranks ascend: one cursor places them all.
  OptionalIndexSelectCursor cursor = v2.optional_index.select_cursor();
  for (RowId& rank : rows) rank = cursor.select(rank);
}

uint32_t MultivaluedIndex::num_docs() const {
  if (const auto* v1 = std::get_if<MultivaluedIndexV1>(&index_)) {
    return v1->start_index_column->num_vals() - 1;
  }
  return std::get<MultivaluedIndexV2>(index_).optional_index.num_rows();
}

// --- ColumnIndex ---

Cardinality ColumnIndex::cardinality() const {
  switch (index_.index()) {
    case 0: return std::get<Empty>(index_).num_docs > 0 ? Cardinality::Optional : Cardinality::Full;
    case 1: return Cardinality::Full;
    case 2: return Cardinality::Optional;
    default: return Cardinality::Multivalued;
  }
}

uint32_t ColumnIndex::num_docs(uint32_t full_num_vals) const {
  switch (index_.index()) {
    case 0: return std::get<Empty>(index_).num_docs;
    case 1: return full_num_vals;
    case 2: return std::get<OptionalIndex>(index_).num_rows();
    default: return std::get<MultivaluedIndex>(index_).num_docs();
  }
}

bool ColumnIndex::has_value(RowId doc) const {
  switch (index_.index()) {
    case 0: return false;
    case 1: return true;
    case 2: return std::get<OptionalIndex>(index_).contains(doc);
    default: return std::get<MultivaluedIndex>(index_).has_value(doc);
  }
}

RowRange ColumnIndex::value_row_ids(RowId doc) const {
  switch (index_.index()) {
    case 0: return {0, 0};
    case 1: return {doc, doc + 1};
    case 2: {
      const std::optional<uint32_t> r = std::get<OptionalIndex>(index_).rank_if_exists(doc);
      if (!r) return {0, 0};
      return {*r, *r + 1};
    }
    default: return std::get<MultivaluedIndex>(index_).value_row_ids(doc);
  }
}

RowRange ColumnIndex::docid_range_to_rowids(RowId begin, RowId end) const {
  switch (index_.index()) {
    case 0: return {0, 0};
    case 1: return {begin, end};
    case 2: {
      const OptionalIndex& optional = std::get<OptionalIndex>(index_);
      return {optional.rank(begin), optional.rank(end)};
    }
    default: return std::get<MultivaluedIndex>(index_).docid_range_to_rowids(begin, end);
  }
}

void ColumnIndex::select_batch_in_place(RowId doc_start, std::vector<RowId>& rows) const {
  if (rows.empty()) return;
  switch (index_.index()) {
    case 0: rows.clear(); return;
    case 1: return;
    case 2: {
      OptionalIndexSelectCursor cursor = std::get<OptionalIndex>(index_).select_cursor();
      for (RowId& row : rows) row = cursor.select(row);
      return;
    }
    default: std::get<MultivaluedIndex>(index_).select_batch_in_place(doc_start, rows); return;
  }
}

// --- Writing and opening ---

kx::IoResult<uint32_t> serialize_column_index(const SerializableColumnIndex& index,
                                              kestrix_common::Write& out) {
  kestrix_common::CountingWriter<kestrix_common::Write*> counting(&out);
  const auto code = static_cast<uint8_t>(index.index());  // the cardinality byte
  KX_TRY(kestrix_common::serialize(code, counting));
  if (const auto* optional = std::get_if<SerializableOptionalIndex>(&index)) {
    KX_TRY(serialize_optional_index(*optional->non_null_rows, optional->num_rows, counting));
  } else if (const auto* multi = std::get_if<SerializableMultivalueIndex>(&index)) {
    const SerializableOptionalIndex& docs = multi->doc_ids_for_non_empty_docs;
    KX_TRY(uint64_t optional_len,
           serialize_optional_index(*docs.non_null_rows, docs.num_rows, counting));
    KX_TRY(column_values::serialize_u64_based_column_values(
        WidenedRows(*multi->start_offsets), column_values::OFFSET_CODECS, counting));
    KX_TRY(kestrix_common::serialize(static_cast<uint32_t>(optional_len), counting));
  }
  return static_cast<uint32_t>(counting.written_bytes());
}

kx::IoResult<ColumnIndex> open_column_index(SharedBytes bytes, uint32_t format_version,
                                            std::optional<uint32_t> num_docs) {
  if (bytes.is_empty()) {
    return kx::Err(kx::IoError(kx::IoErrorKind::UnexpectedEof,
                               "Failed to deserialize column index. Empty buffer."));
  }
  const uint8_t code = bytes[0];
  SharedBytes rest = bytes.slice_from(1);
  switch (code) {
    case 0: return ColumnIndex(ColumnIndex::Full{});
    case 1: {
      KX_TRY(OptionalIndex optional, OptionalIndex::open(std::move(rest)));
      return ColumnIndex(std::move(optional));
    }
    case 2: break;
    default: return kx::Err(invalid("Invalid data"));
  }
  if (format_version == 1) {
    std::optional<uint64_t> expected;
    if (num_docs) expected = uint64_t{*num_docs} + 1;
    KX_TRY(StartOffsets start, load_start_offsets(rest, expected));
    return ColumnIndex(MultivaluedIndex(MultivaluedIndexV1{std::move(start)}));
  }
  if (rest.len() < 4) return kx::Err(invalid("multivalued column index shorter than 4 bytes"));
  const uint64_t before = rest.len() - 4;
  KX_TRY(uint32_t optional_len, kestrix_common::read_le<uint32_t>(rest.as_span(), before));
  if (optional_len > before) {
    return kx::Err(invalid("multivalued column index optional part runs past the bytes"));
  }
  KX_TRY(OptionalIndex optional, OptionalIndex::open(rest.slice(0, optional_len)));
  KX_TRY(StartOffsets start, load_start_offsets(rest.slice(optional_len, before),
                                                uint64_t{optional.num_non_null_rows()} + 1));
  return ColumnIndex(MultivaluedIndex(MultivaluedIndexV2{std::move(optional), std::move(start)}));
}

}  // namespace kestrix_columnar::column_index
