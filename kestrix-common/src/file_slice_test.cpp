/*
 * Checks slicing and reading through FileSlice and SharedBytes, mostly on buffers whose bytes
 * equal their own offsets, so that the content read shows where it came from. Relative offsets are
 * followed through slices of slices and through a slice used as another slice's handle. Refused
 * ranges are matched by exact text, which also fixes the order of the checks. Other tests show
 * that slices share storage, keep it alive and pass a handle's own errors on.
 */
#include "kestrix_common/file_slice.h"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "kx/testkit/matchers.h"

namespace kestrix_common {
namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;

// Returns n bytes counting up from first. iota_bytes(6, 12) is therefore what a read of offsets
// 12..18 of iota_bytes(40) must return.
std::vector<uint8_t> iota_bytes(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

// Copies the bytes into a vector, which GoogleTest can compare and print element by element.
std::vector<uint8_t> to_vec(const SharedBytes& bytes) {
  return {bytes.as_span().begin(), bytes.as_span().end()};
}

// A handle whose every read fails, to see that failures come back unchanged.
class FailingHandle final : public FileHandle {
 public:
  // Long enough for the ranges used below to pass the slice's own checks and reach the handle.
  uint64_t len() const override { return 100; }
  kx::IoResult<SharedBytes> read_bytes(uint64_t, uint64_t) const override {
    return kx::Err(kx::IoError(kx::IoErrorKind::PermissionDenied, "disk says no"));
  }
  std::string debug() const override { return "FailingHandle"; }
};

TEST(FileSliceTest, EmptySliceReadsAsEmptyBuffer) {
  const FileSlice empty = FileSlice::empty();
  EXPECT_EQ(empty.len(), 0u);
  EXPECT_TRUE(empty.is_empty());
  auto bytes = empty.read_bytes();
  ASSERT_THAT(bytes, IsOk());
  EXPECT_EQ(bytes->len(), 0u);
  EXPECT_TRUE(bytes->as_span().empty());
}

TEST(FileSliceTest, SplitAtBothEndsAndPastTheEnd) {
  const FileSlice slice(SharedBytes(iota_bytes(10)));

  auto at0 = slice.split(0);
  ASSERT_THAT(at0, IsOk());
  EXPECT_TRUE(at0->first.is_empty());
  EXPECT_EQ(at0->second.len(), 10u);

  auto at10 = slice.split(10);
  ASSERT_THAT(at10, IsOk());
  EXPECT_EQ(at10->first.len(), 10u);
  EXPECT_TRUE(at10->second.is_empty());
  // The empty right half keeps its place at the end of the range instead of falling back to 0.
  EXPECT_EQ(at10->second.start(), 10u);

  // Position 10 is the last valid one; 11 fails while the left half is cut.
  EXPECT_THAT(slice.split(11), IsErrWithText("assertion failed: end <= orig_range.end"));

  auto at4 = slice.split(4);
  ASSERT_THAT(at4, IsOk());
  EXPECT_EQ(to_vec(*at4->first.read_bytes()), (std::vector<uint8_t>{0, 1, 2, 3}));
  EXPECT_EQ(to_vec(*at4->second.read_bytes()), (std::vector<uint8_t>{4, 5, 6, 7, 8, 9}));
}

TEST(FileSliceTest, SliceOfSliceMapsOffsetsThroughBoth) {
  const FileSlice file(SharedBytes(iota_bytes(40)));
  auto outer = file.slice(10, 30);
  ASSERT_THAT(outer, IsOk());
  auto inner = outer->slice(2, 8);
  ASSERT_THAT(inner, IsOk());
  // The outer slice starts at 10, so 2..8 within it is 12..18 in the file.
  EXPECT_EQ(inner->start(), 12u);
  EXPECT_EQ(inner->end(), 18u);
  EXPECT_EQ(to_vec(*inner->read_bytes()), iota_bytes(6, 12));
  // The text names the 40-byte buffer directly: a slice of a slice refers to the same handle and
  // does not wrap the outer slice.
  EXPECT_EQ(inner->debug(),
            "FileSlice(SharedBytes([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, ..], len: 40), 12..18)");

  // Absent bounds mean the start and the end of the slice they are cut from.
  auto tail = outer->slice(std::nullopt, std::nullopt);
  ASSERT_THAT(tail, IsOk());
  EXPECT_EQ(tail->start(), 10u);
  EXPECT_EQ(tail->end(), 30u);
  auto from = outer->slice_from(5);
  ASSERT_THAT(from, IsOk());
  EXPECT_EQ(from->start(), 15u);
  EXPECT_EQ(from->end(), 30u);
  auto to = outer->slice_to(5);
  ASSERT_THAT(to, IsOk());
  EXPECT_EQ(to->start(), 10u);
  EXPECT_EQ(to->end(), 15u);
}

TEST(FileSliceTest, RefusedRangesNameTheFirstViolatedCondition) {
  const FileSlice file(SharedBytes(iota_bytes(40)));
  const FileSlice slice = *file.slice(10, 20);  // ten bytes
  struct Case {
    std::optional<uint64_t> from;
    std::optional<uint64_t> to;
    const char* text;
  };
  // The slice covers 10..20 of the file, so 11 is one past its length on either side. In the last
  // case 10 + (UINT64_MAX - 5) would wrap to 4, which lies before the start and would give the
  // wrong message.
  const Case cases[] = {
      {11, std::nullopt, "assertion failed: start <= orig_range.end"},
      {11, 5, "assertion failed: start <= orig_range.end"},  // both wrong: the first wins
      {6, 5, "assertion failed: end >= start"},
      {std::nullopt, 11, "assertion failed: end <= orig_range.end"},
      // An end that would wrap around the 64-bit range is past the end, not before the start.
      {std::nullopt, UINT64_MAX - 5, "assertion failed: end <= orig_range.end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " from " + kx::debug(c.from) + " to " + kx::debug(c.to));
    EXPECT_THAT(slice.slice(c.from, c.to), IsErrWithText(c.text));
  }
  // The slice asked stays usable.
  EXPECT_EQ(to_vec(*slice.read_bytes()), iota_bytes(10, 10));
  // Starting and ending at the length is allowed and gives an empty slice.
  EXPECT_THAT(slice.slice(10, 10), IsOk());
}

TEST(FileSliceTest, ReadBytesSliceChecksTheRelativeEnd) {
  const FileSlice slice = *FileSlice(SharedBytes(iota_bytes(20))).slice(5, 15);
  // The slice starts at 5, so 3..10 reads file offsets 8 to 14, seven bytes.
  auto ok = slice.read_bytes_slice(3, 10);
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(to_vec(*ok), iota_bytes(7, 8));
  EXPECT_THAT(slice.read_bytes_slice(3, 11),
              IsErrWithText("end of requested range exceeds the fileslice length (11 > 10)"));
  // The range is empty but still refused, because its end is compared with the length before
  // anything else.
  EXPECT_THAT(slice.read_bytes_slice(12, 12),
              IsErrWithText("end of requested range exceeds the fileslice length (12 > 10)"));
  EXPECT_THAT(slice.read_bytes_slice(7, 3), IsErrWithText("assertion failed: end >= start"));

  // As the handle of another slice, the same relative rules apply.
  const FileSlice nested(std::make_shared<FileSlice>(slice));
  EXPECT_EQ(to_vec(*nested.read_bytes()), iota_bytes(10, 5));
  EXPECT_EQ(to_vec(*nested.slice(2, 4)->read_bytes()), (std::vector<uint8_t>{7, 8}));
}

TEST(FileSliceTest, DeferredReadsMatchDirectReads) {
  const FileSlice slice = *FileSlice(SharedBytes(iota_bytes(20))).slice(5, 15);
  auto ok = slice.read_bytes_slice_async(2, 6).get();
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(to_vec(*ok), iota_bytes(4, 7));
  // The range error arrives through get() like a read error, with its own wording for an end that
  // is too large.
  EXPECT_THAT(slice.read_bytes_slice_async(2, 11).get(),
              IsErrWithText("`to` exceeds the fileslice length"));
  EXPECT_THAT(slice.read_bytes_slice_async(6, 2).get(),
              IsErrWithText("assertion failed: end >= start"));
  // Uses the slice as a handle: 0..10 covers all of it, which is 5..15 of the buffer.
  auto via_handle = slice.read_bytes_async(0, 10).get();
  ASSERT_THAT(via_handle, IsOk());
  EXPECT_EQ(to_vec(*via_handle), iota_bytes(10, 5));
}

TEST(FileSliceTest, HandleFailuresComeBackUnchanged) {
  const FileSlice slice(std::make_shared<FailingHandle>());
  EXPECT_EQ(slice.len(), 100u);
  // All three ways of reading must hand on the kind and message from the handle without wrapping
  // them.
  for (const auto& r : {slice.read_bytes(), slice.read_bytes_slice(1, 2),
                        slice.read_bytes_slice_async(1, 2).get()}) {
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind(), kx::IoErrorKind::PermissionDenied);
    EXPECT_EQ(r.error().message(), "disk says no");
  }
  // Cutting a slice reads nothing, so it succeeds even on a handle whose reads fail.
  EXPECT_EQ(slice.slice(10, 20)->debug(), "FileSlice(FailingHandle, 10..20)");
}

TEST(SharedBytesTest, SplitRefusesPositionPastTheEnd) {
  const SharedBytes bytes(std::vector<uint8_t>{1, 2, 3});
  EXPECT_THAT(bytes.split(4), IsErrWithText("mid > len"));
  // Splitting at the length is valid and leaves the right part empty.
  auto split = bytes.split(3);
  ASSERT_THAT(split, IsOk());
  EXPECT_EQ(to_vec(split->first), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(split->second.is_empty());
  auto at1 = bytes.split(1);
  ASSERT_THAT(at1, IsOk());
  EXPECT_EQ(to_vec(at1->first), (std::vector<uint8_t>{1}));
  EXPECT_EQ(to_vec(at1->second), (std::vector<uint8_t>{2, 3}));
}

TEST(SharedBytesTest, SlicesShareMemoryAndOutliveTheirSource) {
  FileSlice slice;
  const uint8_t* original = nullptr;
  {
    // The scope ends the life of the buffer object, its sub-slice and the temporary FileSlice,
    // while slice is assigned from inside and lives on.
    SharedBytes bytes(iota_bytes(16));
    original = bytes.data();
    auto sub = bytes.read_bytes(4, 8);
    ASSERT_THAT(sub, IsOk());
    EXPECT_EQ(sub->data(), original + 4);  // no copy
    slice = *FileSlice(bytes).slice(2, 12);
  }
  // The buffer and the handle are gone; the slice keeps the storage alive.
  auto read = slice.read_bytes();
  ASSERT_THAT(read, IsOk());
  // The same address as before shows that the read returned the original storage and made no copy
  // on the way.
  EXPECT_EQ(read->data(), original + 2);
  EXPECT_EQ(to_vec(*read), iota_bytes(10, 2));
}

TEST(SharedBytesTest, ReadBytesRefusesRangesOutsideTheBuffer) {
  const SharedBytes bytes(iota_bytes(5));
  EXPECT_THAT(bytes.read_bytes(2, 6), IsErrWithText("range 2..6 out of bounds of 5 bytes"));
  EXPECT_THAT(bytes.read_bytes(3, 2), IsErrWithText("range 3..2 out of bounds of 5 bytes"));
  // The end is exclusive, so an empty range at the length is inside the buffer.
  EXPECT_EQ(to_vec(*bytes.read_bytes(5, 5)), std::vector<uint8_t>{});
}

TEST(SharedBytesTest, DebugFormShowsAtMostTenBytes) {
  EXPECT_EQ(SharedBytes().debug(), "SharedBytes([], len: 0)");
  EXPECT_EQ(SharedBytes(std::vector<uint8_t>{1, 2, 3}).debug(), "SharedBytes([1, 2, 3], len: 3)");
  EXPECT_EQ(SharedBytes(iota_bytes(10)).debug(),
            "SharedBytes([0, 1, 2, 3, 4, 5, 6, 7, 8, 9], len: 10)");
  // The marker for left-out bytes appears only from the eleventh byte on, while len gives the full
  // size.
  EXPECT_EQ(SharedBytes(iota_bytes(11)).debug(),
            "SharedBytes([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, ..], len: 11)");
}

}  // namespace
}  // namespace kestrix_common
