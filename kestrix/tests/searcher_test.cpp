// labels: threaded
#include "kestrix/core/searcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/collector/count.h"
#include "kestrix/collector/top_docs.h"
#include "kestrix/index/segment_testing.h"
#include "kestrix/query/query_testing.h"
#include "kestrix/query/term_query.h"
#include "kestrix/reader/index_reader.h"
#include "kestrix/reader/reader_testing.h"
#include "kestrix/schema/document/stored_document.h"
#include "kestrix/store/reader.h"
#include "kx/mutex.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix::core {
namespace searcher_test {
namespace {

using index::testutil::TestIndex;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;
using query::testutil::Match;
using query::testutil::VecWeight;
using schema::document::CompactDoc;
using schema::document::OwnedValue;

// A view into a temporary does not compile: a searcher, a segment reader or
// a schema may be the last owner of what the view points at, and a reload
// releases the previous searcher's state as soon as the temporary goes. So
// `for (auto& r : reader.current_searcher().segment_readers())` is refused.
template <class T>
concept HandsOutSegmentReaders = requires(T&& searcher) {
  // The forward carries the value category of T into the call: const Searcher& tests an lvalue,
  // plain Searcher a temporary. Without it the named parameter would be an lvalue in both cases
  // and the refusals below could not be seen.
  std::forward<T>(searcher).segment_readers();
};
template <class T>
concept HandsOutFastFields = requires(T&& reader) {
  std::forward<T>(reader).fast_fields();
};
template <class T>
concept HandsOutFields = requires(T&& schema) {
  std::forward<T>(schema).fields();
};
// The positive checks give the negative ones their meaning: if the method were renamed, the
// concept would be false for lvalues as well, and this line would fail.
static_assert(HandsOutSegmentReaders<const Searcher&>);
static_assert(!HandsOutSegmentReaders<Searcher>);
// A const temporary is checked separately, because it can bind to a const& overload even where an
// overload for plain temporaries is ruled out.
static_assert(!HandsOutSegmentReaders<const Searcher&&>);
static_assert(HandsOutFastFields<const index::SegmentReader&>);
static_assert(!HandsOutFastFields<index::SegmentReader>);
static_assert(HandsOutFields<const schema::Schema&>);
static_assert(!HandsOutFields<schema::Schema>);

// A query whose weight is a copy of the given VecWeight, or an error; it
// counts the weights built and notes whether scoring was enabled.
class FixedQuery final : public query::QueryClone<FixedQuery> {
 public:
  explicit FixedQuery(VecWeight weight) : weight_(std::move(weight)) {}
  // Builds a query whose weight() returns an error. The call is still counted, which shows that
  // the searcher asked for a weight.
  static FixedQuery failing() {
    FixedQuery q{VecWeight()};
    q.fails_ = true;
    return q;
  }

  std::string debug() const override { return "FixedQuery"; }
  KestrixResult<std::unique_ptr<query::Weight>> weight(
      const query::ScoringContext& context) const override {
    // Recorded before the failure check, so a failing query reports its attempt too. The method is
    // const and writes through the shared pointers.
    ++*weights_built_;
    *scoring_ = context.is_scoring_enabled();
    *with_searcher_ = context.searcher() != nullptr;
    if (fails_) return kx::Err(KestrixError::InvalidArgument{"no weight"});
    // Hands out a new copy each time, so one query can serve several searches.
    return std::unique_ptr<query::Weight>(std::make_unique<VecWeight>(weight_));
  }

  // This count adds up over the life of the query, while the two flags below describe the latest
  // weight() call only.
  int weights_built() const { return *weights_built_; }
  bool scoring() const { return *scoring_; }
  bool with_searcher() const { return *with_searcher_; }

 private:
  VecWeight weight_;
  bool fails_ = false;
  // Shared pointers, so a copy of the query reports into the same counters as the original the
  // test looks at.
  std::shared_ptr<int> weights_built_ = std::make_shared<int>(0);
  std::shared_ptr<bool> scoring_ = std::make_shared<bool>(false);
  std::shared_ptr<bool> with_searcher_ = std::make_shared<bool>(false);
};

// Collects each segment's ordinal and match count; fails at one ordinal.
struct OrdinalCollector {
  using SegmentFruit = std::pair<uint32_t, uint32_t>;
  using Fruit = std::vector<SegmentFruit>;

  // Decides whether a plain search() builds its weight with scoring enabled; the tests read the
  // effect back from FixedQuery.
  bool needs_scoring() const { return scoring; }
  KestrixResult<SegmentFruit> collect_segment(const query::Weight& weight, uint32_t ord,
                                              const index::SegmentReader& reader) const {
    {
      // Segments may be collected on several pool threads, so the shared list needs the lock. The
      // block releases it before any counting starts.
      kx::MutexLock lock(*mutex);
      visited->push_back(ord);
    }
    // Comes after the visit is recorded, so a failing segment still appears in visited. An empty
    // fail_at equals no ordinal.
    if (fail_at == ord)
      return kx::Err(KestrixError::InternalError{"segment " + std::to_string(ord)});
    if (!counts_matches) return SegmentFruit(ord, reader.max_doc());
    // Counts matches that are not deleted: 5 matches with 2 documents deleted give 3. The max_doc
    // returned above would give 5.
    KX_TRY(uint32_t count, weight.count(reader));
    return SegmentFruit(ord, count);
  }
  // Returns the fruits as they arrive, without sorting, so the order the tests see is the one the
  // searcher supplied.
  KestrixResult<Fruit> merge_segment_results(std::vector<SegmentFruit> fruits) const {
    return fruits;
  }

  bool scoring = true;
  // Otherwise the fruit is the segment's max_doc: the test weight keeps
  // counts of its own and serves one thread only.
  bool counts_matches = true;
  // Ordinal of the segment to fail at; empty for a collector that succeeds.
  std::optional<uint32_t> fail_at;
  // collect_segment() is const, so the lock and the list sit behind pointers. Copies of the
  // collector share both, and the test can read visited from its own object.
  std::shared_ptr<kx::Mutex> mutex = std::make_shared<kx::Mutex>();
  std::shared_ptr<std::vector<uint32_t>> visited = std::make_shared<std::vector<uint32_t>>();
};
// Reports a mismatch with the collector interface here rather than deep inside a search() call.
static_assert(collector::Collector<OrdinalCollector>);

struct Fixture {
  // Adds one segment per size and numbers the documents on across them: sizes 7, 5 and 9 start at
  // documents 0, 7 and 12. An empty list gives an index without segments.
  explicit Fixture(const std::vector<uint32_t>& sizes)
      : test_index(TestIndex::create(dir.path(), reader::testutil::reader_schema()).value()) {
    uint64_t first = 0;
    for (uint32_t size : sizes) {
      EXPECT_THAT(test_index.add_segment(reader::testutil::numbered_docs(schema(), first, size)),
                  IsOk());
      first += size;
    }
  }
  const schema::Schema& schema() const { return test_index.schema(); }
  // Builds a searcher directly, without an index reader, from a generation counter that starts at
  // 0. The tests add segments and delete documents before they call this, so the searcher covers
  // those changes.
  Searcher searcher() {
    core::SearcherGenerationInventory inventory;
    reader::WarmingState warming(1, {}, inventory);
    reader::GenerationCounter counter{0};
    auto inner = reader::InnerIndexReader::create_searcher(
        test_index.index(), reader::STORE_CACHE_SIZE, warming, counter, inventory);
    EXPECT_THAT(inner, IsOk());
    return Searcher(std::move(inner).value());
  }
  // Every document of every segment matches.
  VecWeight all_match() const {
    // Matches are stored per segment id, not per ordinal, and for the segments present at this
    // moment. A weight made before a segment is added has no matches for it. Deleted documents are
    // listed as well, since d runs up to max_doc.
    VecWeight weight;
    for (const index::SegmentMeta& meta : test_index.segment_metas()) {
      std::vector<Match> matches;
      for (DocId d = 0; d < meta.max_doc(); ++d) matches.push_back({d, 1.0f});
      weight.set_matches(meta.id(), std::move(matches));
    }
    return weight;
  }

  // Has to stay above test_index: members are initialised in declaration order, and the index is
  // created in this folder.
  kx::testkit::TempDir dir;
  TestIndex test_index;
};

TEST(SearcherTest, WithoutSegmentsTheWeightIsStillBuiltAndNothingIsMerged) {
  Fixture f({});
  const Searcher searcher = f.searcher();
  const FixedQuery failing = FixedQuery::failing();
  // There is no segment to search, yet the error from weight() still reaches the caller.
  EXPECT_THAT(searcher.search(failing, collector::Count()),
              IsErrWithText("An invalid argument was passed: 'no weight'"));
  EXPECT_EQ(failing.weights_built(), 1);
  const FixedQuery query(f.all_match());
  EXPECT_THAT(searcher.search(query, collector::Count()), IsOkAndEq(uint64_t{0}));
  // A collector of its own gets an empty list of fruits, not an error.
  EXPECT_THAT(searcher.search(query, OrdinalCollector()), IsOkAndEq(OrdinalCollector::Fruit{}));
  EXPECT_THAT(query.count(searcher), IsOkAndEq(uint64_t{0}));
  EXPECT_THAT(searcher.total_num_docs(), IsOkAndEq(uint64_t{0}));
}

TEST(SearcherTest, OneWeightSegmentsInOrderAndTheFirstFailureEndsTheSearch) {
  Fixture f({3, 5, 2});
  // Ids within segment 1, its first and last document. Of its 5 documents 3 remain.
  const DocId deleted[] = {0, 4};
  ASSERT_THAT(f.test_index.delete_docs(1, deleted), IsOk());
  const Searcher searcher = f.searcher();
  const FixedQuery query(f.all_match());

  OrdinalCollector all;
  EXPECT_THAT(searcher.search(query, all),
              IsOkAndEq(OrdinalCollector::Fruit{{0, 3}, {1, 3}, {2, 2}}));  // alive matches
  EXPECT_EQ(*all.visited, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(query.weights_built(), 1);
  EXPECT_TRUE(query.scoring());
  EXPECT_TRUE(query.with_searcher());

  OrdinalCollector failing;
  // Turns scoring off through the collector; the flag read from the query below has to follow.
  failing.scoring = false;
  failing.fail_at = 1;
  EXPECT_THAT(searcher.search(query, failing), IsErrWithText("Internal error: 'segment 1'"));
  EXPECT_EQ(*failing.visited, (std::vector<uint32_t>{0, 1}));  // segment 2 never visited
  // The second search built exactly one more weight, although it failed halfway.
  EXPECT_EQ(query.weights_built(), 2);
  EXPECT_FALSE(query.scoring());
  EXPECT_TRUE(query.with_searcher());

  // 3 + 3 + 2 documents that are not deleted. The next line gets the same total through the query
  // itself.
  EXPECT_THAT(searcher.search(query, collector::Count()), IsOkAndEq(uint64_t{8}));
  EXPECT_THAT(query.count(searcher), IsOkAndEq(uint64_t{8}));
  EXPECT_FALSE(query.scoring());

  // Document 1 is the last one of segment 2. The scoring flag was false just before, so its change
  // to true comes from explain().
  auto explained = query.explain(searcher, DocAddress{2, 1});
  ASSERT_THAT(explained, IsOk());
  EXPECT_TRUE(query.scoring());
  // With 3 segments the ordinals end at 2, so 3 is the first one out of range.
  EXPECT_THAT(query.explain(searcher, DocAddress{3, 0}),
              IsErrWithText("An invalid argument was passed: 'Segment ordinal 3 out of range: "
                            "the searcher has 3 segments'"));
}

TEST(SearcherTest, APoolExecutorGivesTheSameResultsInOrdinalOrder) {
  Fixture f({3, 5, 2, 4});
  const Searcher searcher = f.searcher();
  const FixedQuery query(f.all_match());
  // Three threads for four segments, so the order in which segments finish is not fixed. The
  // fruits must still come back by ordinal.
  auto pool = Executor::multi_thread(3, "search-");
  ASSERT_THAT(pool, IsOk());
  const query::ScoringContext context =
      query::ScoringContext::disabled(searcher.schema(), &searcher);
  OrdinalCollector sizes;
  // The pool threads would share one VecWeight, which serves a single thread, so the fruit is the
  // segment size and the weight is left alone.
  sizes.counts_matches = false;
  EXPECT_THAT(searcher.search_with_executor(query, sizes, pool.value(), context),
              IsOkAndEq(OrdinalCollector::Fruit{{0, 3}, {1, 5}, {2, 2}, {3, 4}}));
  OrdinalCollector failing;
  failing.counts_matches = false;
  failing.fail_at = 2;
  // Only the error is checked, not visited: other threads may already have taken up segment 3.
  EXPECT_THAT(searcher.search_with_executor(query, failing, pool.value(), context),
              IsErrWithText("Internal error: 'segment 2'"));
}

// Renders each stored value as "field id:text" in stored order, so a whole document can be
// compared as a list of strings. Values that aren't text, such as the number in count, become
// "<not text>".
std::vector<std::string> describe(const CompactDoc& doc) {
  std::vector<std::string> out;
  for (const auto& [field, value] : doc.entries()) {
    const auto reference = value.as_value();
    const auto* leaf = reference.as_leaf();
    const auto text = leaf != nullptr ? leaf->as_str() : std::nullopt;
    out.push_back(std::to_string(field.field_id()) + ":" +
                  (text.has_value() ? std::string(*text) : "<not text>"));
  }
  return out;
}

// Passes a failed lookup on as an error and otherwise returns the description of the document.
KestrixResult<std::vector<std::string>> fetched(const Searcher& searcher, DocAddress address) {
  KX_TRY(CompactDoc doc, searcher.doc(address));
  return describe(doc);
}

TEST(SearcherTest, DocReadsStoredValuesInOrderDeletedDocumentsIncluded) {
  Fixture f({4});
  // Neither field order nor value order: count (id 1) comes before title (id 0), and title appears
  // twice, "b" before "a". A store that sorted or grouped values would change the expected list.
  auto ordered = index::testutil::make_doc(f.schema(), {{"count", OwnedValue::u64(9)},
                                                        {"title", OwnedValue::str("b")},
                                                        {"title", OwnedValue::str("a")}});
  ASSERT_THAT(ordered, IsOk());
  // Becomes segment 1, with this document as its only one, at address {1, 0}.
  ASSERT_THAT(f.test_index.add_segment(std::vector<CompactDoc>{ordered.value()}), IsOk());
  const DocId deleted[] = {3};
  ASSERT_THAT(f.test_index.delete_docs(0, deleted), IsOk());
  const Searcher searcher = f.searcher();

  EXPECT_THAT(fetched(searcher, DocAddress{1, 0}),
              IsOkAndEq(std::vector<std::string>{"1:<not text>", "0:b", "0:a"}));
  // The last document of segment 0 is deleted, and still fetched.
  EXPECT_TRUE(searcher.segment_reader(0).is_deleted(3));
  EXPECT_THAT(fetched(searcher, DocAddress{0, 3}),
              IsOkAndEq(std::vector<std::string>{"0:doc3 common rare", "1:<not text>"}));
  // Segment 0 holds documents 0 to 3, so 4 is the first id past its end. Deleted documents still
  // count towards that range.
  EXPECT_THAT(searcher.doc(DocAddress{0, 4}),
              IsErrWithText("An invalid argument was passed: 'Failed to lookup Doc #4.'"));
  EXPECT_THAT(searcher.doc(DocAddress{1, 1}),
              IsErrWithText("An invalid argument was passed: 'Failed to lookup Doc #1.'"));

  // The same document undecoded: its stored bytes and the store's version.
  auto stored = searcher.doc_bytes(DocAddress{1, 0});
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(stored->store_version, store::DOC_STORE_VERSION);
  auto decoded =
      schema::document::read_stored_document(stored->bytes.as_span(), stored->store_version);
  ASSERT_THAT(decoded, IsOk());
  // Decoding by hand gives the same list as doc() did for this address.
  EXPECT_EQ(describe(decoded.value()), (std::vector<std::string>{"1:<not text>", "0:b", "0:a"}));
  EXPECT_THAT(searcher.doc_bytes(DocAddress{0, 4}),
              IsErrWithText("An invalid argument was passed: 'Failed to lookup Doc #4.'"));
}

// A term query end to end: BM25 statistics from the searcher over every
// segment (deleted documents counted), hits in score order, each explained
// with its own score and fetched with the term in its title.
TEST(SearcherTest, ATermQueryScoresWithTheSearchersStatistics) {
  Fixture f({7, 5, 9});  // "rare": documents 0, 3, 6 | 9 | 12, 15, 18
  // Document 3 contains "rare", so the deletion separates the two figures below: doc_freq stays 7,
  // while searches find 6.
  const DocId deleted[] = {3};
  ASSERT_THAT(f.test_index.delete_docs(0, deleted), IsOk());
  const Searcher searcher = f.searcher();
  const schema::Field title = f.schema().get_field("title").value();
  const query::TermQuery rare(schema::Term::from_field_text(title, "rare"),
                              schema::IndexRecordOption::WithFreqs);
  EXPECT_THAT(searcher.doc_freq(rare.term()), IsOkAndEq(uint64_t{7}));
  EXPECT_THAT(searcher.search(rare, collector::Count()), IsOkAndEq(uint64_t{6}));
  EXPECT_THAT(rare.count(searcher), IsOkAndEq(uint64_t{6}));

  // The limit is above the 6 possible hits, so none is cut off.
  auto top = collector::TopDocs::with_limit(10);
  ASSERT_THAT(top, IsOk());
  auto hits = searcher.search(rare, top.value());
  ASSERT_THAT(hits, IsOk());
  ASSERT_EQ(hits.value().size(), 6u);
  std::vector<DocAddress> addresses;
  for (size_t i = 0; i < hits.value().size(); ++i) {
    const auto& [score, address] = hits.value()[i];
    SCOPED_TRACE(i);
    // Scores may be equal but must not rise from one hit to the next.
    if (i > 0) {
      EXPECT_GE(hits.value()[i - 1].first, score);
    }
    auto explained = rare.explain(searcher, address);
    ASSERT_THAT(explained, IsOk());
    // Compared exactly, without a tolerance: explain() has to arrive at the very score the search
    // gave.
    EXPECT_EQ(explained.value().value(), score);
    auto doc = fetched(searcher, address);
    ASSERT_THAT(doc, IsOk());
    // The title is the first stored value of these documents, hence index 0.
    EXPECT_THAT(doc.value()[0], ::testing::EndsWith(" rare"));
    addresses.push_back(address);
  }
  // Hits come in score order, so they are sorted by address before the comparison. Document 9 is
  // {1, 2} because segment 1 starts at 7; 12, 15 and 18 are {2, 0}, {2, 3} and {2, 6}. The deleted
  // {0, 3} is absent.
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(addresses, (std::vector<DocAddress>{{0, 0}, {0, 6}, {1, 2}, {2, 0}, {2, 3}, {2, 6}}));
}

// A searcher taken before a commit answers as before, even once the reader
// has moved on.
TEST(SearcherTest, AHeldSearcherAnswersFromItsOwnSegmentsAfterAReload) {
  Fixture f({3});
  auto reader = f.test_index.index().reader();
  ASSERT_THAT(reader, IsOk());
  // A named copy keeps the state of this moment in use while the reader moves on.
  const Searcher held = reader.value().current_searcher();
  ASSERT_THAT(f.test_index.add_segment(reader::testutil::numbered_docs(f.schema(), 3, 6)), IsOk());
  // Reloads explicitly, so the reader is known to cover the new segment before the counts are
  // compared.
  ASSERT_THAT(reader.value().reload_searcher(), IsOk());
  // Built after the new segment was added, so it has matches for both. The held searcher still
  // finds 3, because it visits only the segment it was opened with; the current one finds 3 + 6.
  const FixedQuery count_more(f.all_match());
  EXPECT_THAT(held.search(count_more, collector::Count()), IsOkAndEq(uint64_t{3}));
  EXPECT_THAT(reader.value().current_searcher().search(count_more, collector::Count()),
              IsOkAndEq(uint64_t{9}));
  // Stored documents remain readable through the held searcher too, not just the counts.
  EXPECT_THAT(fetched(held, DocAddress{0, 2}),
              IsOkAndEq(std::vector<std::string>{"0:doc2 common", "1:<not text>"}));
}

}  // namespace
}  // namespace searcher_test
}  // namespace kestrix::core
