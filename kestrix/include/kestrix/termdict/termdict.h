// The term dictionaries of a segment's ".term" file, one per indexed field,
// each a section of the composite file: TermDictionaryBuilder writes one,
// TermDictionary opens one after checking its dictionary-type word, and
// TermDictionary::empty stands in for a field without terms. Dictionaries are
// immutable and shared between threads; builders, streams and mergers belong
// to one thread each (docs/formats/term_dictionary.md).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kestrix/postings/term_info.h"
#include "kestrix/termdict/fst_termdict/merger.h"
#include "kestrix/termdict/fst_termdict/streamer.h"
#include "kestrix/termdict/fst_termdict/term_info_store.h"
#include "kestrix/termdict/fst_termdict/termdict.h"
#include "kestrix/termdict/term_ordinal.h"
#include "kestrix_common/file_slice.h"
#include "kx/io_error.h"
#include "kx/result.h"

namespace kestrix::termdict {

using postings::TermInfo;

// The kind of a dictionary, stored as its last 4 bytes. Only Fst
// dictionaries are written and read.
enum class DictionaryType : uint32_t { Fst = 1, SSTable = 2 };

// "Fst", "SSTable".
std::string_view debug_name(DictionaryType type);

template <class W>
using TermDictionaryBuilder = fst_termdict::TermDictionaryBuilder<W>;
template <kestrix_fst::Automaton A = kestrix_fst::AlwaysMatch>
using TermStreamerBuilder = fst_termdict::TermStreamerBuilder<A>;
template <kestrix_fst::Automaton A = kestrix_fst::AlwaysMatch>
using TermStreamer = fst_termdict::TermStreamer<A>;
using TermMerger = fst_termdict::TermMerger;
using fst_termdict::SegmentTermOrdinal;

// The bytes of a transducer dictionary without terms and without the
// dictionary-type word (63 bytes), built on first use, once per process and
// safely when several threads ask at once.
struct EmptyTermDictFile {
  const kestrix_common::SharedBytes& bytes() const;
};
inline constexpr EmptyTermDictFile EMPTY_TERM_DICT_FILE{};

// A field's dictionary behind the dictionary-type check.
class TermDictionary : public fst_termdict::TermDictionary {
 public:
  // Reads the type word (the last 4 bytes) and opens the transducer
  // dictionary before it. Other types are refused (kind Other); a slice
  // shorter than the word is UnexpectedEof.
  [[nodiscard]] static kx::IoResult<TermDictionary> open(const kestrix_common::FileSlice& slice);

  // The dictionary without terms, over EMPTY_TERM_DICT_FILE.
  static TermDictionary empty();

 private:
  explicit TermDictionary(fst_termdict::TermDictionary inner)
      : fst_termdict::TermDictionary(std::move(inner)) {}
};

// The term info of the key in each dictionary, what get(key) gives each,
// with the lookups run side by side: the walks of the transducers advance
// together a byte at a time, each fetching its next node ahead before the
// others take their step, then the term info stores likewise, so that the
// memory reads of the dictionaries overlap instead of following one another.
std::vector<kx::IoResult<std::optional<TermInfo>>> get_in_each(
    std::span<const TermDictionary* const> dictionaries, std::span<const uint8_t> key);

// One key to look up in one dictionary; the key's bytes must outlive the
// lookup.
struct KeyLookup {
  const TermDictionary* dictionary;
  std::span<const uint8_t> key;
};

// What get(key) gives for each lookup, in order, all of them run side by
// side as in get_in_each: the keys may differ (the terms of several fields,
// each in every segment), so that one batch overlaps the reads of all.
std::vector<kx::IoResult<std::optional<TermInfo>>> get_each(std::span<const KeyLookup> lookups);

}  // namespace kestrix::termdict
