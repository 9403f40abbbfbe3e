/*
 * Checks the footer from both sides: what a FooterProxy writes must be the body followed by its
 * footer, and Footer::extract() must give both back or refuse with an expected error. In the round
 * trips a body goes through the proxy into a TestWriter, lands in the shared WriterRecord and is
 * read again with extract(). The record has to be shared because the proxy owns the writer and
 * destroys it on termination, before the test looks at the bytes. Damaged files are put together
 * by hand with footed() and append_u32(), which lets a test set a length or magic that the proxy
 * would not write.
 */
#include "kestrix/directory/footer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "kestrix/directory/test_writer_testing.h"
#include "kestrix/version.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"
#include "kx/utf8.h"

namespace kestrix::directory {
namespace {

using kestrix_common::FileSlice;
using kestrix_common::SharedBytes;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using testutil::TestWriter;
using testutil::WriterRecord;

using Bytes = std::vector<uint8_t>;

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The reference value: the whole buffer in one zlib call, against the running checksum that the
// proxy keeps over many writes.
uint32_t zlib_crc(const Bytes& bytes) {
  return static_cast<uint32_t>(::crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

// Lowest byte first, independent of the machine's byte order. 50001 is 0xC351 and becomes 51 C3 00
// 00.
void append_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A file of body, footer JSON text, its length and the magic.
Bytes footed(const Bytes& body, std::string_view json, uint32_t magic = FOOTER_MAGIC) {
  Bytes out = body;
  out.insert(out.end(), json.begin(), json.end());
  // Counts the JSON text alone, without the eight bytes that follow it.
  append_u32(out, static_cast<uint32_t>(json.size()));
  append_u32(out, magic);
  return out;
}

// Uses EXPECT rather than ASSERT because a fatal assertion cannot be used in a function that
// returns a value.
Bytes write_through_proxy(const Bytes& body, std::shared_ptr<WriterRecord> record) {
  FooterProxy proxy(std::make_unique<TestWriter>(record));
  EXPECT_THAT(proxy.write_all(std::span<const uint8_t>(body)), IsOk());
  // The footer is written at this point, so the record holds just the body until then.
  EXPECT_THAT(proxy.terminate_ref(), IsOk());
  return record->bytes;
}

kx::IoResult<std::pair<Footer, FileSlice>> extract(const Bytes& file) {
  return Footer::extract(FileSlice(SharedBytes(file)));
}

TEST(FooterTest, VersionJsonIsExact) {
  // Spelled out as literal text instead of being built from VERSION, so a changed version number
  // or format shows up here and has to be entered by hand.
  EXPECT_EQ(version_to_json(VERSION),
            R"({"major":0,"minor":25,"patch":0,"index_format_version":7})");
  EXPECT_EQ(Footer::with_crc(123).to_json(),
            R"({"version":{"major":0,"minor":25,"patch":0,"index_format_version":7},"crc":123})");
  // A checksum of 0 takes one digit and UINT32_MAX takes ten, which gives the shortest and longest
  // footer for this version: 77 and 77 + 9 = 86.
  EXPECT_EQ(Footer::with_crc(0).to_json().size(), 77u);
  EXPECT_EQ(Footer::with_crc(UINT32_MAX).to_json().size(), 86u);
}

TEST(FooterTest, ProxyAppendsFooterOfBodyChecksum) {
  auto record = std::make_shared<WriterRecord>();
  const Bytes body = to_bytes("hello, footer");
  const Bytes file = write_through_proxy(body, record);
  // Compares the whole file, so extra, missing or reordered bytes fail even if extract() would
  // accept them.
  EXPECT_EQ(file, footed(body, Footer::with_crc(zlib_crc(body)).to_json()));
  EXPECT_EQ(record->terminations, 1);
  // The magic's bytes, as they appear at the end of every file.
  EXPECT_EQ(Bytes(file.end() - 4, file.end()), (Bytes{0x39, 0x05, 0x00, 0x00}));

  auto extracted = extract(file);
  ASSERT_THAT(extracted, IsOk());
  EXPECT_EQ(extracted->first, Footer::with_crc(zlib_crc(body)));
  EXPECT_EQ(extracted->second.read_bytes()->as_span().size(), body.size());
  EXPECT_EQ(*extracted->second.read_bytes(), SharedBytes(body));
}

TEST(FooterTest, EmptyBodyIsFooterOnly) {
  auto record = std::make_shared<WriterRecord>();
  const Bytes file = write_through_proxy({}, record);
  const std::string json = Footer::with_crc(0).to_json();
  // 77 bytes of JSON and the eight-byte trailer, so the file is exactly as long as its footer.
  // extract() has to accept that limit and return an empty slice.
  EXPECT_EQ(file.size(), json.size() + 8);
  auto extracted = extract(file);
  ASSERT_THAT(extracted, IsOk());
  EXPECT_TRUE(extracted->second.is_empty());
  EXPECT_EQ(extracted->first.crc, 0u);
}

TEST(FooterTest, ChecksumCoversOnlyAcceptedBytes) {
  auto record = std::make_shared<WriterRecord>();
  auto writer = std::make_unique<TestWriter>(record);
  // The limit holds for the footer too, so terminate_ref() passes just because it repeats short
  // writes until everything is out.
  writer->max_per_call = 3;
  FooterProxy proxy(std::move(writer));
  const Bytes body = to_bytes("abcdefghij");
  // Calls write() and not write_all(), which would offer the rest again and hide the short write.
  auto n = proxy.write(std::span<const uint8_t>(body));
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(n.value(), 3u);
  ASSERT_THAT(proxy.terminate_ref(), IsOk());
  auto extracted = extract(record->bytes);
  ASSERT_THAT(extracted, IsOk());
  // Seven of the ten bytes were not accepted. Hashing the full buffer would store a checksum that
  // does not fit the three-byte body.
  EXPECT_EQ(extracted->first.crc, zlib_crc(to_bytes("abc")));
  EXPECT_EQ(*extracted->second.read_bytes(), SharedBytes(to_bytes("abc")));
}

TEST(FooterTest, ChecksumMatchesReferenceOverRandomPieces) {
  auto rng = kx::testkit::seeded_rng();
  for (int round = 0; round < 20; ++round) {
    // Up to 49999 bytes, and possibly none.
    Bytes body(rng() % 50000);
    for (auto& b : body) b = static_cast<uint8_t>(rng());
    auto record = std::make_shared<WriterRecord>();
    auto writer = std::make_unique<TestWriter>(record);
    // At least 1, since a writer that takes nothing would make no progress.
    writer->max_per_call = 1 + rng() % 5000;
    FooterProxy proxy(std::move(writer));
    size_t at = 0;
    while (at < body.size()) {
      // Can be 0, so empty writes are mixed in; the loop still ends because later pieces move on.
      // A piece above max_per_call reaches the wrapped writer in several calls, and the checksum
      // has to continue across them.
      const size_t piece = std::min<size_t>(body.size() - at, rng() % 9000);
      ASSERT_THAT(proxy.write_all(std::span<const uint8_t>(body).subspan(at, piece)), IsOk());
      at += piece;
    }
    ASSERT_THAT(proxy.terminate_ref(), IsOk());
    auto extracted = extract(record->bytes);
    ASSERT_THAT(extracted, IsOk());
    EXPECT_EQ(extracted->first.crc, zlib_crc(body));
  }
}

TEST(FooterTest, FailedFooterWriteSkipsTermination) {
  auto record = std::make_shared<WriterRecord>();
  auto writer = std::make_unique<TestWriter>(record);
  // Ten bytes of body stay under the limit of 12, and the footer runs into it.
  writer->fail_at = 12;  // the body fits, the footer does not
  FooterProxy proxy(std::move(writer));
  ASSERT_THAT(proxy.write_all(to_bytes("0123456789")), IsOk());
  EXPECT_THAT(proxy.terminate_ref(), IsErrWithText("disk full"));
  // Termination would mark the broken file as finished, so it must not happen after a failed
  // write.
  EXPECT_EQ(record->terminations, 0);
  // The proxy is still in scope here, so the writer was destroyed by terminate_ref() itself and
  // not by the proxy's destructor.
  EXPECT_TRUE(record->destroyed);
  // What was written is a file without a complete footer.
  EXPECT_TRUE(extract(record->bytes).is_err());
}

// One damaged file with the error it must give. The message is compared in full, so rewording one
// in Footer::extract() needs a change here.
struct Refusal {
  const char* name;
  Bytes file;
  kx::IoErrorKind kind;
  std::string text;
};

TEST(FooterTest, RefusesDamagedTrailers) {
  const std::string json = Footer::with_crc(1).to_json();
  Bytes absurd_len_wrong_magic = footed({}, json, 1338);
  // json.size() is the index of the lowest length byte and three further on is the highest. With
  // 0xFF there the length is far above the limit, so both checks would fail, and the expected text
  // shows that the magic is looked at first.
  absurd_len_wrong_magic[json.size()] = 0xFF;  // J = 0xFF.. as well
  absurd_len_wrong_magic[json.size() + 3] = 0xFF;
  // Just a trailer with no JSON before it, eight bytes in all, so the length is refused before any
  // text is read.
  Bytes len_50001;
  append_u32(len_50001, 50001);
  append_u32(len_50001, FOOTER_MAGIC);
  Bytes len_50000;
  append_u32(len_50000, 50000);
  append_u32(len_50000, FOOTER_MAGIC);
  Bytes longer_than_file = footed(to_bytes("body"), json);
  // Removes the four bytes of body and the first two of the JSON. The file then has 83 bytes while
  // its footer claims 77 + 8 = 85.
  longer_than_file.erase(longer_than_file.begin(), longer_than_file.begin() + 6);

  const std::string magic_text =
      "Footer magic byte mismatch. File corrupted or index was created using old an kestrix "
      "version which is not supported anymore. Please use kestrix 0.15 or above to recreate the "
      "index.";
  const Refusal cases[] = {
      {"empty",
       {},
       kx::IoErrorKind::UnexpectedEof,
       "File corrupted. The file is smaller than 4 bytes (len=0)."},
      {"3 bytes",
       {1, 2, 3},
       kx::IoErrorKind::UnexpectedEof,
       "File corrupted. The file is smaller than 4 bytes (len=3)."},
      {"4 bytes",
       {0x39, 0x05, 0, 0},
       kx::IoErrorKind::UnexpectedEof,
       "File corrupted. The file is smaller than 8 bytes (len=4)."},
      {"7 bytes",
       {0, 0, 0, 0x39, 0x05, 0, 0},
       kx::IoErrorKind::UnexpectedEof,
       "File corrupted. The file is smaller than 8 bytes (len=7)."},
      {"magic first", absurd_len_wrong_magic, kx::IoErrorKind::InvalidData, magic_text},
      {"length 50001", len_50001, kx::IoErrorKind::InvalidData,
       "Footer seems invalid as it suggests a footer len of 50001. File is corrupted, or the index "
       "was created with a different & old version of kestrix."},
      // 50000 passes the length check and fails on the file's size.
      {"length 50000", len_50000, kx::IoErrorKind::UnexpectedEof,
       "File corrupted. The file is smaller than it's footer bytes (len=50008)."},
      {"cut head", longer_than_file, kx::IoErrorKind::UnexpectedEof,
       "File corrupted. The file is smaller than it's footer bytes (len=" +
           std::to_string(json.size() + 8) + ")."},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = extract(c.file);
    // Fatal, because reading the error of a successful result below would be wrong.
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST(FooterTest, ReadsJsonStrictly) {
  // Accepted cases have to hold checksum 9 and the current version, as the loop checks both values
  // for them.
  struct Case {
    const char* json;
    std::optional<kx::IoErrorKind> kind;  // absent: accepted
    std::string message_start;
  };
  // Text that stops too early, the empty one included, is UnexpectedEof; text that is complete but
  // wrong is InvalidData. The values -1 and 4294967296 lie just outside the range of a u32, one on
  // each side.
  const Case cases[] = {
      {R"({"version":{"major":0,"minor":25,"patch":0,"index_format_version":7},"crc":9})", {}, ""},
      {R"({ "crc" : 9 , "version" : { "index_format_version":7,"patch":0,"minor":25,"major":0 } } )",
       {},
       ""},
      {R"({"x":[1,{"y":[]}],"version":{"major":0,"minor":25,"z":{"a":1},"patch":0,)"
       R"("index_format_version":7},"crc":9,"w":null})",
       {},
       ""},
      {R"({"version":{"major":0,"minor":25,"patch":0,"index_format_version":7},"crc":9,"crc":9})",
       kx::IoErrorKind::InvalidData, "duplicate field `crc`"},
      {R"({"version":{"major":0,"major":0,"minor":25,"patch":0,"index_format_version":7},"crc":9})",
       kx::IoErrorKind::InvalidData, "duplicate field `major`"},
      {R"({"version":{"major":0,"minor":25,"patch":0,"index_format_version":7}})",
       kx::IoErrorKind::InvalidData, "missing field `crc`"},
      {R"({"version":{"major":0,"minor":25,"patch":0},"crc":1})", kx::IoErrorKind::InvalidData,
       "missing field `index_format_version`"},
      {R"({"version":{"major":0,"minor":25,"patch":0,"index_format_version":7},"crc":-1})",
       kx::IoErrorKind::InvalidData, "invalid value: integer `-1`, expected u32"},
      {R"({"version":{"major":0,"minor":25,"patch":0,"index_format_version":7},)"
       R"("crc":4294967296})",
       kx::IoErrorKind::InvalidData, "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":{"major":0,"minor":25,"patch":0,"index_format_version":7},"crc":1.5})",
       kx::IoErrorKind::InvalidData, "invalid type: floating point `1.5`, expected u32"},
      {R"({"version":"0.25","crc":1})", kx::IoErrorKind::InvalidData,
       "invalid type: string \"0.25\", expected struct Version"},
      {R"([1,2])", kx::IoErrorKind::InvalidData, "invalid type: sequence, expected struct Footer"},
      {R"(7)", kx::IoErrorKind::InvalidData, "invalid type: integer `7`, expected struct Footer"},
      {R"({"version":{"major":0,"minor":25,"patch":0,"index_format_version":7},"crc":1}x)",
       kx::IoErrorKind::InvalidData, "syntax error"},
      {R"({"version":{"major":0,"minor":25)", kx::IoErrorKind::UnexpectedEof, "syntax error"},
      {R"({"vers)", kx::IoErrorKind::UnexpectedEof, "syntax error"},
      {"", kx::IoErrorKind::UnexpectedEof, "syntax error"},
      {"{\"version\xFF\":1}", kx::IoErrorKind::InvalidData, "syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = Footer::from_json(c.json);
    if (!c.kind.has_value()) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(r->crc, 9u);
      EXPECT_EQ(r->version, VERSION);
      continue;
    }
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind(), *c.kind) << r.error().message();
    // Just the start is compared, because the message goes on with the line and column of the
    // error.
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.message_start));
  }
}

TEST(FooterTest, JsonErrorNamesItsPlace) {
  auto r = Footer::from_json(
      "{\"version\":{\"major\":0,\"minor\":25,\"patch\":0,\"index_format_version\":7},\n\"crc\":"
      "true}");
  ASSERT_TRUE(r.is_err());
  // Lines and columns count from 1. On the second line the quoted key fills columns 1 to 5, the
  // colon is at 6 and `true` covers 7 to 10, so the place given is the last character of the
  // value.
  EXPECT_EQ(r.error().message(), "invalid type: boolean `true`, expected u32 at line 2 column 10");
}

TEST(FooterTest, SkipsUnknownValuesOfAnyDepth) {
  // Ten thousand arrays inside each other. The footer's parse options set no depth limit, and
  // adding one below this depth would refuse the file because of a key that is skipped anyway.
  const std::string deep = std::string(10'000, '[') + std::string(10'000, ']');
  auto r =
      Footer::from_json(R"({"x":)" + deep +
                        R"(,"version":{"major":0,"minor":25,"patch":0,"index_format_version":7},)"
                        R"("crc":9})");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->crc, 9u);
}

// The texts end up in errors shown to clients, so they must be UTF-8 even
// when the footer is not.
TEST(FooterTest, JsonErrorTextsAreUtf8) {
  auto r = Footer::from_json("{\"version\xFF\":1}");
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().kind(), kx::IoErrorKind::InvalidData);
  EXPECT_TRUE(kx::is_valid_utf8(r.error().message())) << r.error().message();
  // These three bytes are U+FFFD in UTF-8: the bad byte of the key is replaced in the message, not
  // copied into it.
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("\xEF\xBF\xBD"));
}

TEST(FooterTest, ChecksIndexFormatWindow) {
  for (uint32_t format = 0; format <= 9; ++format) {
    SCOPED_TRACE(format);
    // The library version is far from the current one on purpose; formats 4 to 7 must pass
    // regardless of it.
    const Footer footer{Version{9, 99, 9, format}, 0};
    auto r = footer.check_compatibility();
    if (format >= 4 && format <= 7) {
      EXPECT_THAT(r, IsOk());
      continue;
    }
    ASSERT_TRUE(r.is_err());
    const auto* mismatch = std::get_if<Incompatibility::IndexFormatMismatch>(&r.error().kind());
    // Fatal, since the pointer is used right after and is null for another kind of
    // incompatibility.
    ASSERT_NE(mismatch, nullptr);
    EXPECT_EQ(mismatch->library_version, VERSION);
    EXPECT_EQ(mismatch->index_version, footer.version);
  }
  // The message compares index formats, 7 against 9, while its hint "0.30.x" comes from the major
  // and minor numbers stored in the footer.
  const Footer newer{Version{0, 30, 0, 9}, 0};
  EXPECT_THAT(newer.check_compatibility(),
              IsErrWithText("Library version: 7, index version: 9. Change kestrix to a version "
                            "compatible with index format 9 (e.g. 0.30.x) and rebuild your "
                            "project."));
}

TEST(FooterTest, ChangedBodyOfSameLengthStillOpens) {
  auto record = std::make_shared<WriterRecord>();
  Bytes file = write_through_proxy(to_bytes("segment bytes"), record);
  // Changes one body byte and leaves the footer alone, so the stored checksum no longer fits.
  // extract() still succeeds because it does not read the body.
  file[2] ^= 0xFF;
  auto extracted = extract(file);
  ASSERT_THAT(extracted, IsOk());
  EXPECT_EQ(extracted->second.len(), 13u);
}

TEST(FooterTest, ExtractsFromASubSlice) {
  auto record = std::make_shared<WriterRecord>();
  const Bytes inner = write_through_proxy(to_bytes("abc"), record);
  Bytes outer = to_bytes("prefix");
  outer.insert(outer.end(), inner.begin(), inner.end());
  // A byte after the inner file makes sure the trailer is looked for at the end of the slice and
  // not at the end of the buffer beneath it.
  outer.push_back('!');
  // "prefix" has six bytes, so the inner file starts at 6. Offsets inside extract() have to count
  // from the start of the slice, or the body would come out as part of the prefix.
  auto slice = FileSlice(SharedBytes(outer)).slice(6, 6 + inner.size());
  ASSERT_THAT(slice, IsOk());
  auto extracted = Footer::extract(slice.value());
  ASSERT_THAT(extracted, IsOk());
  EXPECT_EQ(*extracted->second.read_bytes(), SharedBytes(to_bytes("abc")));
}

}  // namespace
}  // namespace kestrix::directory
