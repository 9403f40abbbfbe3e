/*
 * Checks the records that describe an index and its segments, first as shared in-memory handles,
 * then as the JSON text of the meta file. A record enters a SegmentMetaInventory through track,
 * SegmentMeta handles point at it, and with_deletes or with_max_doc derive a new record instead of
 * changing the old one. UntrackedIndexMeta needs no inventory: index_meta_to_json writes it,
 * index_meta_from_json reads it back, and track turns it into an IndexMeta with registered
 * segments. The JSON tests go from golden files and round trips to input that is accepted and
 * input that is refused.
 */
#include "kestrix/index/index_meta.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrix/index/index_testing.h"
#include "kx/testkit/matchers.h"

namespace kestrix::index {
namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using testutil::fixed_id;
using testutil::golden;
using testutil::small_schema;

// The hyphenated, lower-case text of fixed_id(0xa1) and fixed_id(0xb2), as the writer prints it.
// The 4 that opens the third group is the UUID version digit, which is why the repeated byte reads
// 41 and 42 there.
constexpr const char* ID_A = "a1a1a1a1-a1a1-41a1-a1a1-a1a1a1a1a1a1";
constexpr const char* ID_B = "b2b2b2b2-b2b2-42b2-b2b2-b2b2b2b2b2b2";

// Tracks a record that has no deletes and has the temporary store flag set. The inventory lists a
// record just as long as a handle to it exists, so callers must keep the returned SegmentMeta.
SegmentMeta new_meta(const SegmentMetaInventory& inventory, SegmentId id, uint32_t max_doc) {
  return SegmentMeta(inventory.track(InnerSegmentMeta(id, max_doc, std::nullopt, true)));
}

TEST(SegmentMetaTest, NamesItsFilesByIdAndDeleteOpstamp) {
  SegmentMetaInventory inventory;
  const SegmentMeta meta = new_meta(inventory, fixed_id(0xa1), 10);
  // File names carry the id as 32 digits without hyphens, unlike the JSON.
  const std::string id = "a1a1a1a1a1a141a1a1a1a1a1a1a1a1a1";
  ASSERT_EQ(meta.id().uuid_string(), id);
  EXPECT_EQ(meta.relative_path(SegmentComponent::Postings), id + ".idx");
  EXPECT_EQ(meta.relative_path(SegmentComponent::Positions), id + ".pos");
  EXPECT_EQ(meta.relative_path(SegmentComponent::FastFields), id + ".fast");
  EXPECT_EQ(meta.relative_path(SegmentComponent::FieldNorms), id + ".fieldnorm");
  EXPECT_EQ(meta.relative_path(SegmentComponent::Terms), id + ".term");
  EXPECT_EQ(meta.relative_path(SegmentComponent::Store), id + ".store");
  EXPECT_EQ(meta.relative_path(SegmentComponent::TempStore), id + ".store.temp");
  // A record without deletes has no delete opstamp, yet the name is still defined, with 0 in its
  // place.
  EXPECT_EQ(meta.relative_path(SegmentComponent::Delete), id + ".0.del");

  // The temporary store counts as a file until the flag is cleared, which takes the set from eight
  // names to seven. The flag can be cleared through a const handle because it belongs to the
  // shared record.
  EXPECT_EQ(meta.file_names().size(), 8U);
  EXPECT_TRUE(meta.file_names().contains(id + ".store.temp"));
  meta.clear_temp_store_flag();
  EXPECT_THAT(meta.file_names(),
              UnorderedElementsAre(id + ".idx", id + ".pos", id + ".fast", id + ".fieldnorm",
                                   id + ".term", id + ".store", id + ".0.del"));

  // The opstamp is part of the delete file's name, so a later set of deletes gets a new name
  // instead of reusing the earlier one. 10 documents less 3 deleted leaves 7, while the meta this
  // one was derived from still counts 10.
  const SegmentMeta deleted = meta.with_deletes(3, 42);
  EXPECT_EQ(deleted.relative_path(SegmentComponent::Delete), id + ".42.del");
  EXPECT_TRUE(deleted.file_names().contains(id + ".42.del"));
  EXPECT_EQ(deleted.num_docs(), 7U);
  EXPECT_EQ(deleted.num_deleted_docs(), 3U);
  EXPECT_EQ(deleted.delete_opstamp(), 42U);
  EXPECT_EQ(meta.num_docs(), 10U);
  EXPECT_EQ(meta.delete_opstamp(), std::nullopt);
}

TEST(SegmentMetaTest, HandlesShareTheTemporaryStoreFlagOfTheirRecord) {
  SegmentMetaInventory inventory;
  const SegmentMeta meta = new_meta(inventory, fixed_id(1), 5);
  // A second handle can come from a copy or from the inventory's list. Both reach the same record,
  // so clearing the flag through the copy must show in the other two.
  const SegmentMeta copy = meta;
  const SegmentMeta listed(inventory.list().front());
  ASSERT_TRUE(listed.same_record(meta));
  copy.clear_temp_store_flag();
  EXPECT_FALSE(meta.include_temp_doc_store());
  EXPECT_FALSE(listed.include_temp_doc_store());
  // A new record has a flag of its own, set.
  const SegmentMeta deleted = meta.with_deletes(1, 7);
  EXPECT_TRUE(deleted.include_temp_doc_store());
  EXPECT_FALSE(meta.include_temp_doc_store());
}

TEST(SegmentMetaTest, NewRecordsJoinTheInventoryAndLeaveWithTheirLastHandle) {
  SegmentMetaInventory inventory;
  // Optionals let the test drop a handle at a chosen moment; a plain local would keep its record
  // listed until the test ends.
  std::optional<SegmentMeta> empty = new_meta(inventory, fixed_id(2), 0);
  // with_max_doc starts from a record of 0 documents and keeps its id. Until `empty` is reset the
  // inventory holds two records with one id, so an id alone does not tell records apart;
  // same_record does.
  std::optional<SegmentMeta> written = empty->with_max_doc(12);
  EXPECT_EQ(written->id(), empty->id());
  EXPECT_EQ(written->max_doc(), 12U);
  EXPECT_TRUE(written->include_temp_doc_store());
  EXPECT_EQ(inventory.list().size(), 2U);
  empty.reset();
  // The handles returned by list() are temporaries that die with the statement, so looking at the
  // list does not keep a record alive for the next check.
  ASSERT_EQ(inventory.list().size(), 1U);
  EXPECT_TRUE(SegmentMeta(inventory.list().front()).same_record(*written));
  written.reset();
  EXPECT_TRUE(inventory.list().empty());
}

TEST(SegmentMetaTest, DebugForms) {
  SegmentMetaInventory inventory;
  const SegmentMeta meta = new_meta(inventory, fixed_id(0xa1), 10);
  // An id is shortened to its first eight hex digits. The handle wraps the text of its record in
  // Tracked(...); inner() gives the record's text without it.
  EXPECT_EQ(meta.debug(),
            "Tracked(InnerSegmentMeta { segment_id: Seg(\"a1a1a1a1\"), max_doc: 10, deletes: None, "
            "include_temp_doc_store: true })");
  const SegmentMeta deleted = meta.with_deletes(3, 42);
  // with_deletes has set the flag again on the new record, so it has to be cleared here for the
  // text to show false.
  deleted.clear_temp_store_flag();
  EXPECT_EQ(deleted.inner().debug(),
            "InnerSegmentMeta { segment_id: Seg(\"a1a1a1a1\"), max_doc: 10, deletes: "
            "Some(DeleteMeta { num_deleted_docs: 3, opstamp: 42 }), include_temp_doc_store: false "
            "}");
}

// EXPECT_DEATH runs its statement in a child process, so an abort leaves this inventory and its
// records as they were. The expected texts are regular expressions, hence the escaped dots and
// parentheses.
TEST(SegmentMetaDeathTest, RefusesImpossibleRecords) {
  SegmentMetaInventory inventory;
  const SegmentMeta meta = new_meta(inventory, fixed_id(3), 10);
  EXPECT_DEATH((void)meta.with_deletes(11, 1),
               "There cannot be more deleted docs than there are docs\\.");
  const SegmentMeta empty = new_meta(inventory, fixed_id(4), 0);
  // with_deletes(0, 1) passes, since 0 deleted of 0 documents is within the bound. The abort comes
  // from with_max_doc, which refuses a record that has deletes even when their count is 0.
  EXPECT_DEATH((void)empty.with_deletes(0, 1).with_max_doc(3),
               "assertion failed: self\\.tracked\\.deletes\\.is_none\\(\\)");
  // This record has no deletes, but its max_doc is already 10, and a count that has been set
  // cannot be replaced.
  EXPECT_DEATH((void)meta.with_max_doc(3), "assertion failed");
}

// A meta with everything the file can hold: settings off their defaults,
// segments with and without deletes, a payload.
UntrackedIndexMeta full_meta() {
  UntrackedIndexMeta meta;
  meta.index_settings = {store::Compressor::None, false, 32768};
  // The temporary store flag is false in both segments because the JSON does not hold it and
  // reading yields false.
  meta.segments.emplace_back(fixed_id(0xa1), 10, DeleteMeta{3, 42}, false);
  meta.segments.emplace_back(fixed_id(0xb2), 4294967295U, std::nullopt, false);
  meta.schema = small_schema();
  // The largest u64. A double cannot hold it exactly, so a reader or writer that went through
  // floating point would change it. The max_doc of the second segment is the largest u32 in the
  // same way.
  meta.opstamp = 18446744073709551615ULL;
  // A quote, a line break and a two-byte UTF-8 character put the writer's string escaping to work.
  meta.payload = "commit \"7\"\n\xc3\xa9";
  return meta;
}

TEST(IndexMetaJsonTest, WritesTheGoldenFiles) {
  UntrackedIndexMeta fresh;
  fresh.schema = small_schema();
  // The writer's text has no line break at its end, while the golden files do.
  EXPECT_EQ(index_meta_to_json(fresh) + "\n", golden("meta_new_index.json"));
  EXPECT_EQ(index_meta_to_json(full_meta()) + "\n", golden("meta_full.json"));
}

TEST(IndexMetaJsonTest, ReadsTheGoldenFilesBack) {
  for (const UntrackedIndexMeta& meta :
       {UntrackedIndexMeta{{}, {}, small_schema(), 0, {}}, full_meta()}) {
    const std::string text = index_meta_to_json(meta);
    auto read = index_meta_from_json(text);
    ASSERT_THAT(read, IsOk());
    EXPECT_TRUE(read.value() == meta);
    // Writing the result again must give the same bytes, which also catches differences that ==
    // does not look at.
    EXPECT_EQ(index_meta_to_json(read.value()), text);
    // Records that differ in this flag alone compare equal, so the flag needs a check of its own.
    for (const InnerSegmentMeta& segment : read.value().segments) {
      EXPECT_FALSE(segment.include_temp_doc_store->load());
    }
  }
}

TEST(IndexMetaJsonTest, TracksSegmentsInFileOrder) {
  SegmentMetaInventory inventory;
  // The handles in `meta` keep both records listed; without them the inventory would be empty
  // again. The tracked and the untracked form must also write the same text.
  IndexMeta meta = full_meta().track(inventory);
  ASSERT_EQ(meta.segments.size(), 2U);
  EXPECT_EQ(meta.segments[0].id().hyphenated(), ID_A);
  EXPECT_EQ(meta.segments[1].id().hyphenated(), ID_B);
  EXPECT_EQ(inventory.list().size(), 2U);
  EXPECT_EQ(index_meta_to_json(meta), index_meta_to_json(full_meta()));
}

// Builds a complete file with extra members before the closing brace. The fixed part is 38
// characters long, so added text starts at column 39: with `,"opstamp":1` the comma is at 39 and
// the key's closing quote at 48, the column the duplicate key case expects.
std::string with_members(const std::string& members) {
  return R"({"segments":[],"schema":[],"opstamp":0)" + members + "}";
}

TEST(IndexMetaJsonTest, AcceptsWhatTheWriterLeavesOutAndSkipsOtherKeys) {
  const std::string id_a = ID_A;
  struct Case {
    std::string text;
    UntrackedIndexMeta expected;
  };
  // An empty "schema" array reads as a default schema, so a default-built meta can serve as the
  // expected value.
  UntrackedIndexMeta defaults;
  UntrackedIndexMeta one_segment;
  one_segment.segments.emplace_back(fixed_id(0xa1), 3, DeleteMeta{1, 9}, false);
  one_segment.opstamp = 12;
  one_segment.payload = "p";
  UntrackedIndexMeta no_deletes;
  no_deletes.segments.emplace_back(fixed_id(0xa1), 3, std::nullopt, false);
  UntrackedIndexMeta settings;
  // One setting given in the file leaves the others at their defaults: lz4, a dedicated thread
  // and, when absent, a block size of 16384.
  settings.index_settings.docstore_blocksize = 7;
  // Two entries are used again by position after the loop: cases[1] must stay the one with the
  // null payload, and the last one must keep an id in a form the writer does not use. Unknown keys
  // appear at the top level and inside the settings, the segment and the deletes, since each of
  // these is read separately.
  const Case cases[] = {
      {R"({"segments":[],"schema":[],"opstamp":0})", defaults},
      {R"({"opstamp":0,"schema":[],"segments":[],"payload":null})", defaults},
      {R"({"index_settings":{},"segments":[],"schema":[],"opstamp":0})", defaults},
      {with_members(
           R"(,"index_settings":{"docstore_compression":"lz4","docstore_compress_dedicated_thread":true,"docstore_blocksize":16384})"),
       defaults},
      {R"({"x":{"a":[1,{"b":null}]},"index_settings":{"y":1,"docstore_blocksize":7},)"
       R"("segments":[],"schema":[],"opstamp":0,"z":"w"})",
       settings},
      {R"( { "payload" : "p" , "opstamp" : 12 , "schema" : [ ] , "segments" : [ { "deletes" : )"
       R"({ "opstamp" : 9 , "q" : 0 , "num_deleted_docs" : 1 } , "r" : [ ] , "max_doc" : 3 , )"
       R"("segment_id" : ")" +
           id_a +
           R"(" } ] } )"
           "\n",
       one_segment},
      {R"({"segments":[{"segment_id":")" + id_a + R"(","max_doc":3}],"schema":[],"opstamp":0})",
       no_deletes},
      {R"({"segments":[{"segment_id":")" + id_a +
           R"(","max_doc":3,"deletes":null}],"schema":[],"opstamp":0})",
       no_deletes},
      {R"({"segments":[{"segment_id":"A1A1A1A1A1A141A1A1A1A1A1A1A1A1A1","max_doc":3}],"schema":[],"opstamp":0})",
       no_deletes},
      {R"({"segments":[{"segment_id":"{A1A1A1A1-A1A1-41A1-A1A1-A1A1A1A1A1A1}","max_doc":3}],"schema":[],"opstamp":0})",
       no_deletes},
      {R"({"segments":[{"segment_id":"urn:uuid:a1a1a1a1-a1a1-41a1-a1a1-A1A1A1A1A1A1","max_doc":3}],"schema":[],"opstamp":0})",
       no_deletes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = index_meta_from_json(c.text);
    ASSERT_THAT(read, IsOk());
    EXPECT_TRUE(read.value() == c.expected) << index_meta_to_json(read.value());
  }
  // Whatever form the id was read in, it is written back in the meta form,
  // and a null payload is left out.
  auto read = index_meta_from_json(cases[std::size(cases) - 1].text);
  ASSERT_THAT(read, IsOk());
  const std::string written = index_meta_to_json(read.value());
  // The input was a URN with its last group in upper case; the output has the bare id, hyphenated
  // and in lower case.
  EXPECT_NE(written.find(R"("segment_id": ")" + id_a + "\""), std::string::npos) << written;
  EXPECT_EQ(index_meta_to_json(index_meta_from_json(cases[1].text).value()).find("payload"),
            std::string::npos);
}

TEST(IndexMetaJsonTest, RefusesMalformedFilesWithThePlaceOfTheProblem) {
  // 65 characters long, ending with the closing quote of the id. A brace right after it is
  // therefore column 66, where the missing `max_doc` is reported.
  const std::string segment_start = R"({"segments":[{"segment_id":")" + std::string(ID_A) + "\"";
  const std::string tail = R"(],"schema":[],"opstamp":0})";
  struct Case {
    std::string text;
    std::string error;
  };
  // The column follows from the kind of error. A missing field is placed at the closing brace of
  // its object, a duplicate at the closing quote of the second key, a wrong scalar at its last
  // character and a wrong container at its opening bracket. Of several missing fields the first in
  // the order segments, schema, opstamp is named. An excess of deletes is placed at the segment's
  // closing brace, column 123, not at that of the deletes, 122, because keys come in any order and
  // max_doc may follow.
  const Case cases[] = {
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 0"},
      {"{}", "missing field `segments` at line 1 column 2"},
      {R"({"schema":[],"opstamp":0})", "missing field `segments` at line 1 column 25"},
      {R"({"segments":[],"opstamp":0})", "missing field `schema` at line 1 column 27"},
      {R"({"segments":[]})", "missing field `schema` at line 1 column 15"},
      {R"({"segments":[],"schema":[]})", "missing field `opstamp` at line 1 column 27"},
      {with_members(R"(,"opstamp":1)"), "duplicate field `opstamp` at line 1 column 48"},
      {with_members(R"(,"x":1,"x":2)"), "duplicate field `x` at line 1 column 48"},
      {with_members("") + " x",
       "syntax error while parsing value - invalid literal; last read: '0} x'; expected end of "
       "input at line 1 column 41"},
      {with_members("") + "{}",
       "syntax error while parsing value - unexpected '{'; expected end of input at line 1 column "
       "40"},
      {"[]", "invalid type: sequence, expected struct IndexMeta at line 1 column 1"},
      {R"({"segments":{},"schema":[],"opstamp":0})",
       "invalid type: map, expected a sequence at line 1 column 13"},
      {R"({"segments":[],"schema":[],"opstamp":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 39"},
      {R"({"segments":[],"schema":[],"opstamp":"0"})",
       "invalid type: string \"0\", expected u64 at line 1 column 40"},
      {with_members(R"(,"payload":5)"),
       "invalid type: integer `5`, expected a string at line 1 column 50"},
      {with_members(R"(,"index_settings":5)"),
       "invalid type: integer `5`, expected struct IndexSettings at line 1 column 57"},
      {with_members(R"(,"index_settings":{"docstore_compression":"zstd"})"),
       "unsupported variant `zstd`, please enable Kestrix's `zstd-compression` feature at line 1 "
       "column 86"},
      {with_members(R"x(,"index_settings":{"docstore_compression":"zstd(level=3)"})x"),
       "unsupported variant `zstd`, please enable Kestrix's `zstd-compression` feature at line 1 "
       "column 95"},
      {with_members(R"(,"index_settings":{"docstore_compression":"LZ4"})"),
       "unknown variant `LZ4`, expected one of `none`, `lz4` at line 1 column 85"},
      {with_members(R"(,"index_settings":{"docstore_compress_dedicated_thread":"no"})"),
       "invalid type: string \"no\", expected a boolean at line 1 column 98"},
      {with_members(R"(,"index_settings":{"docstore_blocksize":1.5})"),
       "invalid type: floating point `1.5`, expected u64 at line 1 column 81"},
      {with_members(R"(,"index_settings":{"docstore_blocksize":1,"docstore_blocksize":2})"),
       "duplicate field `docstore_blocksize` at line 1 column 100"},
      {R"({"segments":[{"max_doc":1})" + tail, "missing field `segment_id` at line 1 column 26"},
      {segment_start + "}" + tail, "missing field `max_doc` at line 1 column 66"},
      {R"({"segments":[{"segment_id":5,"max_doc":1})" + tail,
       "invalid type: integer `5`, expected a formatted UUID string at line 1 column 28"},
      {R"({"segments":[{"segment_id":"abc","max_doc":1})" + tail,
       "UUID parsing failed: invalid length: expected 32 hexadecimal digits, found 3 at line 1 "
       "column 32"},
      {segment_start + R"(,"max_doc":4294967296})" + tail,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 86"},
      {segment_start + R"(,"max_doc":1,"segment_id":"x"})" + tail,
       "duplicate field `segment_id` at line 1 column 90"},
      {segment_start + R"(,"max_doc":1,"deletes":{"opstamp":1}})" + tail,
       "missing field `num_deleted_docs` at line 1 column 101"},
      {segment_start + R"(,"max_doc":1,"deletes":{"num_deleted_docs":1}})" + tail,
       "missing field `opstamp` at line 1 column 110"},
      {segment_start + R"(,"max_doc":1,"deletes":{"num_deleted_docs":2,"opstamp":1}})" + tail,
       "invalid value: `num_deleted_docs` 2, expected at most `max_doc` 1 at line 1 column "
       "123"},
      {segment_start + R"(,"max_doc":1,"deletes":5})" + tail,
       "invalid type: integer `5`, expected struct DeleteMeta at line 1 column 89"},
      {R"({"segments":[],"schema":[{"name":"a"}],"opstamp":0})",
       "missing field `type` at line 1 column 37"},
      {R"({"segments":[)",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(index_meta_from_json(c.text), IsErrWithText(c.error));
  }
}

}  // namespace
}  // namespace kestrix::index
