/*
 * Opens term dictionary files by the type word in their last four bytes and looks keys up in
 * several dictionaries at once. Opening checks the type word, cuts it off and hands the rest to
 * the transducer-based dictionary, which does the actual reading. The empty dictionary is built
 * once in memory, without a type word, and so is opened through the inner dictionary directly.
 * Batched lookups walk the transducers together, then fetch the term infos in stages, and return
 * one result per lookup in the order given.
 */
#include "kestrix/termdict/termdict.h"

#include <fmt/core.h>

#include <vector>

#include "kestrix_common/binary.h"
#include "kestrix_fst/raw/fst.h"
#include "kx/assert.h"

namespace kestrix::termdict {

namespace {

constexpr uint64_t TYPE_WORD_LEN = 4;

}  // namespace

std::string_view debug_name(DictionaryType type) {
  switch (type) {
    case DictionaryType::Fst: return "Fst";
    case DictionaryType::SSTable: return "SSTable";
  }
  return "Unknown";
}

// The function-local static is built by the first caller, and the language makes concurrent
// callers wait for it. Later calls return the same buffer.
const kestrix_common::SharedBytes& EmptyTermDictFile::bytes() const {
  static const kestrix_common::SharedBytes file = [] {
    std::vector<uint8_t> bytes;
    auto builder = fst_termdict::TermDictionaryBuilder<kestrix_common::VecWriter>::create(
        kestrix_common::VecWriter(bytes));
    KX_ASSERT_MSG(builder.is_ok(), "writing to memory cannot fail");
    KX_ASSERT_MSG(std::move(builder).value().finish().is_ok(), "writing to memory cannot fail");
    // Guards the erase below, whose start would otherwise lie before the beginning of the vector.
    KX_ASSERT(bytes.size() > TYPE_WORD_LEN);
    bytes.erase(bytes.end() - TYPE_WORD_LEN, bytes.end());  // opened without the type check
    return kestrix_common::SharedBytes(std::move(bytes));
  }();
  return file;
}

kx::IoResult<TermDictionary> TermDictionary::open(const kestrix_common::FileSlice& slice) {
  const uint64_t len = slice.len();
  if (len < TYPE_WORD_LEN) return kx::Err(kestrix_common::unexpected_eof());
  KX_TRY(kestrix_common::SharedBytes word, slice.read_bytes_slice(len - TYPE_WORD_LEN, len));
  kestrix_common::ByteReader reader = word.as_span();
  KX_TRY(const uint32_t type, kestrix_common::deserialize<uint32_t>(reader));
  // A known type that cannot be read here is refused by its name; other unknown values are refused
  // by their number below.
  if (type == static_cast<uint32_t>(DictionaryType::SSTable)) {
    return kx::Err(kx::IoError(
        kx::IoErrorKind::Other,
        fmt::format("Unsupported dictionary type, compiled kestrix with {}, "
                    "but got {}",
                    debug_name(DictionaryType::Fst), debug_name(DictionaryType::SSTable))));
  }
  if (type != static_cast<uint32_t>(DictionaryType::Fst)) {
    return kx::Err(kx::IoError(kx::IoErrorKind::Other,
                               fmt::format("Unsupported dictionary type, found {}", type)));
  }
  KX_TRY(kestrix_common::FileSlice body, slice.slice_to(len - TYPE_WORD_LEN));
  KX_TRY(fst_termdict::TermDictionary inner, fst_termdict::TermDictionary::open(body));
  return TermDictionary(std::move(inner));
}

// The last four bytes of this file are the format version. The outer open would take them for the
// type word, so the inner one is called.
TermDictionary TermDictionary::empty() {
  auto dict =
      fst_termdict::TermDictionary::open(kestrix_common::FileSlice(EMPTY_TERM_DICT_FILE.bytes()));
  KX_ASSERT_MSG(dict.is_ok(), "assertion failed: the empty term dictionary opens");
  return TermDictionary(std::move(dict).value());
}

// Pairs the one key with each dictionary, so result i belongs to dictionaries[i]. The pointers
// must not be null, since get_each dereferences them.
std::vector<kx::IoResult<std::optional<TermInfo>>> get_in_each(
    std::span<const TermDictionary* const> dictionaries, std::span<const uint8_t> key) {
  std::vector<KeyLookup> lookups;
  lookups.reserve(dictionaries.size());
  for (const TermDictionary* dictionary : dictionaries) lookups.push_back({dictionary, key});
  return get_each(lookups);
}

// Works in stages over the whole batch instead of finishing one lookup at a time, so that the
// memory fetches of different lookups can overlap. Index d means the same lookup in lookups, keys,
// found, blocks and results; each stage has to keep that order.
std::vector<kx::IoResult<std::optional<TermInfo>>> get_each(std::span<const KeyLookup> lookups) {
  using Kind = kestrix_fst::raw::Lookup::Kind;
  std::vector<kestrix_fst::raw::Fst::KeyLookup> keys;
  keys.reserve(lookups.size());
  for (const KeyLookup& lookup : lookups) keys.push_back({&lookup.dictionary->fst(), lookup.key});
  const std::vector<kestrix_fst::raw::Lookup> found = kestrix_fst::raw::Fst::lookup_each(keys);
  // The term infos of the ordinals found, their blocks' metadata fetched
  // ahead, then their entries.
  std::vector<fst_termdict::TermInfoStore::Block> blocks(found.size());
  for (size_t d = 0; d < found.size(); ++d) {
    if (found[d].kind == Kind::Found)
      lookups[d].dictionary->term_info_store().prefetch_block(found[d].output);
  }
  // A loop of its own, so that the prefetches of all blocks are under way before the first block
  // is read. The loaded block stays in blocks[d] for the final get.
  for (size_t d = 0; d < found.size(); ++d) {
    if (found[d].kind == Kind::Found) {
      lookups[d].dictionary->term_info_store().load_block_prefetching_entry(found[d].output,
                                                                            blocks[d]);
    }
  }
  std::vector<kx::IoResult<std::optional<TermInfo>>> results;
  results.reserve(found.size());
  for (size_t d = 0; d < found.size(); ++d) {
    // Each kind adds exactly one result, which keeps results aligned with lookups. A failed term
    // info lookup becomes the error of its own entry and does not stop the batch.
    switch (found[d].kind) {
      case Kind::Found: {
        kx::IoResult<TermInfo> info =
            lookups[d].dictionary->term_info_store().get(found[d].output, blocks[d]);
        if (info.is_err()) {
          results.emplace_back(kx::Err(std::move(info).error()));
        } else {
          results.emplace_back(std::optional<TermInfo>(info.value()));
        }
        break;
      }
      case Kind::Absent: results.emplace_back(std::optional<TermInfo>()); break;
      // Damaged bytes on the path: the error of the lookup alone.
      case Kind::Damaged: results.push_back(lookups[d].dictionary->get(lookups[d].key)); break;
    }
  }
  return results;
}

}  // namespace kestrix::termdict
