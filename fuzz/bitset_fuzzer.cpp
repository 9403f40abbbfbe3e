// Opens random bytes as a stored bit set. A refused open is fine; an opened set
// iterates in strictly increasing order below max_value, agrees with its
// membership test and its count, and skips ahead like repeated next().
// links: kestrix_common
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "kestrix_common/bitset.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kestrix_common::ReadOnlyBitSet;
  auto opened = ReadOnlyBitSet::open(kestrix_common::SharedBytes::copy_of(std::span(data, size)));
  if (opened.is_err()) {
    check(size < 4 || (size - 4) % 8 != 0);
    return 0;
  }
  const ReadOnlyBitSet& set = *opened;
  std::vector<uint32_t> members;
  auto it = set.iter();
  while (auto v = it.next()) {
    check(*v < set.max_value());
    check(members.empty() || members.back() < *v);
    check(set.contains(*v));
    members.push_back(*v);
  }
  check(members.size() == set.len());

  // Membership over the stored words (and a little past them): true exactly for members.
  const uint64_t domain = static_cast<uint64_t>(set.num_words()) * 64 + 64;
  size_t next_member = 0;
  for (uint64_t d = 0; d < domain && d <= UINT32_MAX; ++d) {
    const bool member = next_member < members.size() && members[next_member] == d;
    check(set.contains(static_cast<uint32_t>(d)) == member);
    if (member) ++next_member;
  }

  // Skipping n members lands where n calls of next() would.
  const uint64_t n = size > 4 ? data[4] : 0;
  auto skipped = set.iter();
  skipped.skip(n);
  auto first = skipped.next();
  if (n < members.size()) {
    check(first.has_value() && *first == members[n]);
  } else {
    check(!first.has_value());
  }

  const ReadOnlyBitSet both = set.intersect(set);
  check(both.len() == set.len());
  return 0;
}
