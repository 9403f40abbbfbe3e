// Arbitrary bytes opened as a ".fieldnorm" file: the table of sections is
// untrusted; every field found answers every document's id and length from
// its own bytes, and id 0 past them.
// links: kestrix
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kestrix/directory/composite_file.h"
#include "kestrix/fieldnorm/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  const kestrix_common::FileSlice file(kestrix_common::SharedBytes{bytes});
  auto readers = kestrix::fieldnorm::FieldNormReaders::open(file);
  if (readers.is_err()) return 0;
  // The fields the table names, and a few it may not.
  auto composite = kestrix::directory::CompositeFile::open(file);
  if (composite.is_err()) __builtin_trap();
  std::vector<uint32_t> fields = {0, 1, 2};
  for (const auto& [addr, range] : composite->sections()) fields.push_back(addr.field);
  for (uint32_t field : fields) {
    auto reader = readers->get_field(kestrix::schema::Field(field));
    if (reader.is_err()) __builtin_trap();
    if (!reader->has_value()) continue;
    const kestrix::fieldnorm::FieldNormReader& r = **reader;
    if (r.num_docs() > size) __builtin_trap();
    uint64_t sum = 0;
    for (kestrix::DocId doc = 0; doc < r.num_docs(); ++doc) {
      if (r.fieldnorm_ids()[doc] != r.id_for_doc(doc)) __builtin_trap();
      sum += r.length_for_doc(doc);
    }
    (void)sum;
    // Doc ids from damaged postings may lie past the section.
    if (r.id_for_doc(r.num_docs()) != 0 || r.id_for_doc(0x7FFF'FFFF) != 0) __builtin_trap();
  }
  return 0;
}
