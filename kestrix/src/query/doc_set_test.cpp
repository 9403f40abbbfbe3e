// The doc set's default operations over a plain cursor that replaces none of
// them.
#include "kestrix/query/doc_set.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace kestrix::query {
namespace doc_set_test {
namespace {

// A cursor over a list that must be ascending, since seeking relies on doc order.
class VecDocSet final : public DocSet {
 public:
  explicit VecDocSet(std::vector<DocId> docs) : docs_(std::move(docs)) {}
  DocId advance() override {
    // The index stops at the list's size, so advancing an exhausted set keeps giving END_OF_DOCS.
    if (cur_ < docs_.size()) ++cur_;
    return doc();
  }
  DocId doc() const override { return cur_ < docs_.size() ? docs_[cur_] : END_OF_DOCS; }
  uint32_t size_hint() const override { return static_cast<uint32_t>(docs_.size()); }

 private:
  std::vector<DocId> docs_;
  size_t cur_ = 0;
};

// The first n even ids, not those below n: evens(10) runs from 0 to 18.
std::vector<DocId> evens(DocId n) {
  std::vector<DocId> docs;
  for (DocId d = 0; d < n; ++d) docs.push_back(2 * d);
  return docs;
}

TEST(DocSetTest, DefaultSeekMovesOnlyForward) {
  VecDocSet set(evens(10));
  EXPECT_EQ(set.seek(5), 6u);
  EXPECT_EQ(set.seek(3), 6u);  // at or before the current doc: stays
  EXPECT_EQ(set.seek(6), 6u);
  EXPECT_EQ(set.seek(19), END_OF_DOCS);
  EXPECT_EQ(set.seek(END_OF_DOCS), END_OF_DOCS);
}

TEST(DocSetTest, FillBufferGivesFullBlocksThenTheRest) {
  std::array<DocId, DOC_BLOCK_LEN> block;
  struct Case {
    DocId n;
    std::vector<size_t> fills;
  };
  // A full block does not tell whether more docs follow, so 64 docs need a second call that
  // returns 0, while 130 split into 64, 64 and 2.
  const Case cases[] = {{0, {0}}, {1, {1}}, {64, {64, 0}}, {128, {64, 64, 0}}, {130, {64, 64, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    VecDocSet set(evens(c.n));
    std::vector<size_t> fills;
    std::vector<DocId> seen;
    size_t n;
    do {
      n = set.fill_buffer(block);
      fills.push_back(n);
      seen.insert(seen.end(), block.begin(), block.begin() + static_cast<ptrdiff_t>(n));
    } while (n == DOC_BLOCK_LEN);
    EXPECT_EQ(fills, c.fills);
    EXPECT_EQ(seen, evens(c.n));
  }
}

TEST(DocSetTest, CountsTheRemainingMatches) {
  std::vector<DocId> deleted = {0, 4, 8, 10};
  const auto alive = fastfield::AliveBitSet::for_test_from_deleted_docs(deleted, 20);
  VecDocSet all(evens(10));
  // Of 0 to 18, the deleted 0, 4, 8 and 10 drop out, leaving six.
  EXPECT_EQ(all.count(alive), 6u);
  EXPECT_EQ(all.doc(), END_OF_DOCS);
  VecDocSet rest(evens(10));
  rest.seek(9);
  // The seek to 9 lands on 10, and the current doc is counted too: 10, 12, 14, 16 and 18.
  EXPECT_EQ(rest.count_including_deleted(), 5u);
  EXPECT_EQ(VecDocSet({}).count(alive), 0u);
}

}  // namespace
}  // namespace doc_set_test
}  // namespace kestrix::query
