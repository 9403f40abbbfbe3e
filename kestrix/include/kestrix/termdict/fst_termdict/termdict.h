// The term dictionary of one field: a transducer from each term's key (the
// term bytes after their 5-byte field-and-type prefix) to its ordinal, and the
// term info store from the ordinal to its TermInfo
// (docs/formats/term_dictionary.md). A dictionary is immutable and read in
// place from its file slice; copies share the bytes and any number of threads
// may read it. A builder writes one field and belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "kestrix/postings/term_info.h"
#include "kestrix/termdict/fst_termdict/streamer.h"
#include "kestrix/termdict/fst_termdict/term_info_store.h"
#include "kestrix/termdict/term_ordinal.h"
#include "kestrix_common/binary.h"
#include "kestrix_common/byte_order.h"
#include "kestrix_common/file_slice.h"
#include "kestrix_common/io.h"
#include "kestrix_fst/automaton.h"
#include "kestrix_fst/inner_map.h"
#include "kestrix_fst/raw/fst.h"
#include "kx/io_error.h"
#include "kx/result.h"

namespace kestrix::termdict::fst_termdict {

// The format version of the dictionary trailer.
inline constexpr uint32_t FST_TERMDICT_VERSION = 1;
// The dictionary-type word of a transducer dictionary.
inline constexpr uint32_t FST_DICTIONARY_TYPE = 1;

class TermDictionary {
 public:
  // The dictionary over a slice that ends with the 12-byte trailer (store
  // length, format version) and no dictionary-type word. Reads the trailer,
  // the transducer's header and trailer and the store's header; the rest
  // stays in the slice's bytes.
  [[nodiscard]] static kx::IoResult<TermDictionary> open(const kestrix_common::FileSlice& slice);

  uint64_t num_terms() const { return term_info_store_.num_terms(); }

  // The ordinal of the key, none when it is not a term; damaged transducer
  // bytes on the key's path are an InvalidData error.
  [[nodiscard]] kx::IoResult<std::optional<TermOrdinal>> term_ord(
      std::span<const uint8_t> key) const;
  [[nodiscard]] kx::IoResult<std::optional<TermOrdinal>> term_ord(std::string_view key) const {
    return term_ord(kestrix_common::as_bytes(key));
  }
  // The term info of an ordinal below num_terms(); other ordinals and damaged
  // blocks are InvalidData errors.
  [[nodiscard]] kx::IoResult<TermInfo> term_info_from_ord(TermOrdinal term_ord) const {
    return term_info_store_.get(term_ord);
  }
  // The term info of the key, none when it is not a term.
  [[nodiscard]] kx::IoResult<std::optional<TermInfo>> get(std::span<const uint8_t> key) const;
  [[nodiscard]] kx::IoResult<std::optional<TermInfo>> get(std::string_view key) const {
    return get(kestrix_common::as_bytes(key));
  }

  // Every term, in order; bounds may be added before the stream is opened.
  TermStreamerBuilder<kestrix_fst::AlwaysMatch> range() const {
    return TermStreamerBuilder<kestrix_fst::AlwaysMatch>(fst_, term_info_store_,
                                                         kestrix_fst::AlwaysMatch{});
  }
  // The terms the automaton accepts as a whole, in order.
  template <kestrix_fst::Automaton A>
  TermStreamerBuilder<A> search(A automaton) const {
    return TermStreamerBuilder<A>(fst_, term_info_store_, std::move(automaton));
  }
  // The whole stream, opened.
  [[nodiscard]] kx::IoResult<TermStreamer<kestrix_fst::AlwaysMatch>> stream() const {
    return range().into_stream();
  }

  const kestrix_fst::raw::Fst& fst() const { return fst_; }
  const TermInfoStore& term_info_store() const { return term_info_store_; }

 private:
  TermDictionary(kestrix_fst::raw::Fst fst, TermInfoStore store)
      : fst_(std::move(fst)), term_info_store_(std::move(store)) {}

  kestrix_fst::raw::Fst fst_;
  TermInfoStore term_info_store_;
};

// The I/O error (kind Other) that a refused key or a failed transducer write
// becomes; its text is the transducer error's.
inline kx::IoError fst_write_error(const kestrix_fst::Error& error) {
  return kx::IoError(kx::IoErrorKind::Other, error.to_string());
}

// Writes one field's dictionary over W: a kestrix_common::Write held by value
// or through a pointer (a composite file's section writer, say). The postings
// serializer calls insert_key when a term starts and insert_value with its
// finished TermInfo when it closes, in increasing key order.
template <class W>
class TermDictionaryBuilder {
 public:
  // Writes the transducer's 16-byte header.
  [[nodiscard]] static kx::IoResult<TermDictionaryBuilder> create(W writer) {
    KX_TRY(kestrix_fst::MapBuilder<W> builder,
           kestrix_fst::MapBuilder<W>::create(std::move(writer)), fst_write_error);
    return TermDictionaryBuilder(std::move(builder));
  }

  // Inserts the key with the next ordinal. A key not above the previous one
  // is refused with the transducer's text and takes no ordinal.
  [[nodiscard]] kx::IoResult<void> insert_key(std::span<const uint8_t> key) {
    // The transducer counts only the keys it takes: its count is the next
    // ordinal.
    KX_TRY(, fst_builder_.insert(key, num_terms()), fst_write_error);
    return {};
  }
  [[nodiscard]] kx::IoResult<void> insert_key(std::string_view key) {
    return insert_key(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  }

  // The term info of the key inserted last without one.
  [[nodiscard]] kx::IoResult<void> insert_value(const TermInfo& term_info) {
    if (term_info_store_writer_.num_terms() >= num_terms()) {
      return kx::Err(
          kx::IoError(kx::IoErrorKind::InvalidInput, "term info inserted before its key"));
    }
    return term_info_store_writer_.write_term_info(term_info);
  }

  // Finishes the transducer, appends the term info store and the trailer
  // (store length, format version, dictionary type) and hands the writer
  // back. Every key needs its term info.
  [[nodiscard]] kx::IoResult<W> finish() && {
    if (term_info_store_writer_.num_terms() != num_terms()) {
      return kx::Err(
          kx::IoError(kx::IoErrorKind::InvalidInput,
                      "every term needs its term info: " + std::to_string(num_terms()) + " keys, " +
                          std::to_string(term_info_store_writer_.num_terms()) + " term infos"));
    }
    KX_TRY(W writer, std::move(fst_builder_).finish(), fst_write_error);
    kestrix_common::Write& out = kestrix_common::write_target(writer);
    kestrix_common::CountingWriter<kestrix_common::Write*> counting(&out);
    KX_TRY(term_info_store_writer_.serialize(counting));
    KX_TRY(kestrix_common::serialize(counting.written_bytes(), out));
    KX_TRY(kestrix_common::serialize(FST_TERMDICT_VERSION, out));
    KX_TRY(kestrix_common::serialize(FST_DICTIONARY_TYPE, out));
    KX_TRY(out.flush());
    return writer;
  }

  // Keys inserted so far.
  uint64_t num_terms() const { return fst_builder_.key_count(); }

 private:
  explicit TermDictionaryBuilder(kestrix_fst::MapBuilder<W> fst_builder)
      : fst_builder_(std::move(fst_builder)) {}

  kestrix_fst::MapBuilder<W> fst_builder_;
  TermInfoStoreWriter term_info_store_writer_;
};

}  // namespace kestrix::termdict::fst_termdict
