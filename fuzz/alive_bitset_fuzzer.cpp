// Opens random bytes as a delete file body. A refused body is one of the
// wrong length; an opened set counts exactly the documents it calls alive, and
// a raw walk of a fixed store through it yields exactly its alive documents.
// links: kestrix
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "kestrix/directory/write_ptr.h"
#include "kestrix/fastfield/alive_bitset.h"
#include "kestrix/store/reader.h"
#include "kestrix/store/writer.h"

namespace {

using kestrix::DocId;
using kestrix::fastfield::AliveBitSet;
using kestrix::store::StoreReader;
using kestrix_common::SharedBytes;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr DocId STORE_DOCS = 300;

// A store of STORE_DOCS documents in blocks of about 256 bytes; document i is
// its number in 4 bytes.
const StoreReader& fixed_store() {
  static const StoreReader reader = [] {
    std::vector<uint8_t> bytes;
    auto writer = kestrix::store::StoreWriter::create(
        kestrix::directory::WritePtr(std::make_unique<kestrix_common::VecWriter>(bytes)),
        kestrix::store::Compressor::Lz4, 256, false);
    check(writer.is_ok());
    for (DocId i = 0; i < STORE_DOCS; ++i) {
      const uint8_t doc[4] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0, 0};
      check(writer->add_document_bytes(doc).is_ok());
    }
    check(std::move(writer).value().close().is_ok());
    auto opened = StoreReader::open(kestrix_common::FileSlice(SharedBytes(std::move(bytes))), 1);
    check(opened.is_ok());
    return std::move(opened).value();
  }();
  return reader;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto opened = AliveBitSet::open(SharedBytes::copy_of(std::span(data, size)));
  if (opened.is_err()) {
    check(size < 4 || (size - 4) % 8 != 0);
    return 0;
  }
  const AliveBitSet& alive = *opened;
  uint64_t counted = 0;
  auto it = alive.bitset().iter();
  while (auto doc = it.next()) {
    check(alive.is_alive(*doc));
    ++counted;
  }
  check(counted == alive.num_alive_docs());

  kestrix::store::RawDocStream docs = fixed_store().iter_raw(alive);
  DocId expected = 0;
  while (docs.advance()) {
    while (expected < docs.doc()) check(!alive.is_alive(expected++));
    check(alive.is_alive(docs.doc()));
    const auto bytes = docs.bytes().as_span();
    check(bytes.size() == 4 && bytes[0] == static_cast<uint8_t>(docs.doc()) &&
          bytes[1] == static_cast<uint8_t>(docs.doc() >> 8));
    ++expected;
  }
  check(docs.status().is_ok());
  while (expected < STORE_DOCS) check(!alive.is_alive(expected++));
  return 0;
}
