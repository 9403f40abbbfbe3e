#include "kestrix/termdict/termdict.h"

#include <fmt/core.h>

#include <vector>

#include "kestrix_common/binary.h"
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

}  // namespace kestrix::termdict
