#include "kestrix/termdict/termdict.h"

#include <fmt/core.h>

#include <algorithm>
#include <vector>

#include "kestrix_common/binary.h"
#include "kestrix_fst/raw/node.h"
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

const kestrix_common::SharedBytes& EmptyTermDictFile::bytes() const {
  static const kestrix_common::SharedBytes file = [] {
    std::vector<uint8_t> bytes;
    auto builder = fst_termdict::TermDictionaryBuilder<kestrix_common::VecWriter>::create(
        kestrix_common::VecWriter(bytes));
    KX_ASSERT_MSG(builder.is_ok(), "writing to memory cannot fail");
    KX_ASSERT_MSG(std::move(builder).value().finish().is_ok(), "writing to memory cannot fail");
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

TermDictionary TermDictionary::empty() {
  auto dict =
      fst_termdict::TermDictionary::open(kestrix_common::FileSlice(EMPTY_TERM_DICT_FILE.bytes()));
  KX_ASSERT_MSG(dict.is_ok(), "assertion failed: the empty term dictionary opens");
  return TermDictionary(std::move(dict).value());
}

namespace {

// One dictionary's walk of get_in_each.
struct Walk {
  enum class State : uint8_t { Walking, Found, Absent, Damaged };
  const kestrix_fst::raw::Fst* fst;
  kestrix_fst::raw::Node node;
  uint64_t sum = 0;   // the outputs of the transitions taken
  uint64_t next = 0;  // the address of the node of the next step
  State state = State::Walking;
};

// Fetches ahead the bytes a node decode starts with: its state byte and
// what lies below it.
void prefetch_node(const kestrix_fst::raw::Fst& fst, uint64_t addr) {
  if (addr >= fst.size()) return;  // the decode refuses it
  const uint8_t* at = fst.bytes().data() + addr;
  __builtin_prefetch(at);
  if (addr >= 64) __builtin_prefetch(at - 64);
}

}  // namespace

std::vector<kx::IoResult<std::optional<TermInfo>>> get_in_each(
    std::span<const TermDictionary* const> dictionaries, std::span<const uint8_t> key) {
  std::vector<KeyLookup> lookups;
  lookups.reserve(dictionaries.size());
  for (const TermDictionary* dictionary : dictionaries) lookups.push_back({dictionary, key});
  return get_each(lookups);
}

std::vector<kx::IoResult<std::optional<TermInfo>>> get_each(std::span<const KeyLookup> lookups) {
  using State = Walk::State;
  std::vector<Walk> walks;
  walks.reserve(lookups.size());
  size_t longest = 0;
  for (const KeyLookup& lookup : lookups) {
    const kestrix_fst::raw::Fst& fst = lookup.dictionary->fst();
    walks.push_back({&fst, {}, 0, fst.meta().root_addr, State::Walking});
    prefetch_node(fst, fst.meta().root_addr);
    longest = std::max(longest, lookup.key.size());
  }
  // The steps of Fst::lookup, each taken by every walk before the next.
  const auto decode_all = [&walks] {
    for (Walk& walk : walks) {
      if (walk.state == State::Walking && !walk.fst->decode(walk.next, walk.node)) {
        walk.state = State::Damaged;
      }
    }
  };
  // A walk whose key is used up ends on its node.
  const auto finish = [](Walk& walk) {
    walk.state = walk.node.is_final ? State::Found : State::Absent;
    walk.sum += walk.node.final_output;
  };
  decode_all();
  for (size_t depth = 0; depth < longest; ++depth) {
    for (size_t w = 0; w < walks.size(); ++w) {
      Walk& walk = walks[w];
      if (walk.state != State::Walking) continue;
      const std::span<const uint8_t> key = lookups[w].key;
      if (depth == key.size()) {
        finish(walk);
        continue;
      }
      const uint32_t i = walk.node.find_input(key[depth]);
      if (i >= walk.node.ntrans) {
        walk.state = State::Absent;
        continue;
      }
      walk.sum += walk.node.output(i);
      walk.next = walk.node.target(i);
      prefetch_node(*walk.fst, walk.next);
    }
    decode_all();
  }
  for (Walk& walk : walks) {
    if (walk.state == State::Walking) finish(walk);
  }
  // The term infos of the ordinals found, their blocks' metadata fetched
  // ahead, then their entries.
  std::vector<fst_termdict::TermInfoStore::Block> blocks(walks.size());
  for (size_t d = 0; d < walks.size(); ++d) {
    if (walks[d].state == State::Found)
      lookups[d].dictionary->term_info_store().prefetch_block(walks[d].sum);
  }
  for (size_t d = 0; d < walks.size(); ++d) {
    if (walks[d].state == State::Found) {
      lookups[d].dictionary->term_info_store().load_block_prefetching_entry(walks[d].sum,
                                                                            blocks[d]);
    }
  }
  std::vector<kx::IoResult<std::optional<TermInfo>>> results;
  results.reserve(walks.size());
  for (size_t d = 0; d < walks.size(); ++d) {
    switch (walks[d].state) {
      case State::Found: {
        kx::IoResult<TermInfo> info =
            lookups[d].dictionary->term_info_store().get(walks[d].sum, blocks[d]);
        if (info.is_err()) {
          results.emplace_back(kx::Err(std::move(info).error()));
        } else {
          results.emplace_back(std::optional<TermInfo>(info.value()));
        }
        break;
      }
      case State::Absent: results.emplace_back(std::optional<TermInfo>()); break;
      // Damaged bytes on the path: the error of the lookup alone.
      case State::Walking:
      case State::Damaged: results.push_back(lookups[d].dictionary->get(lookups[d].key)); break;
    }
  }
  return results;
}

}  // namespace kestrix::termdict
