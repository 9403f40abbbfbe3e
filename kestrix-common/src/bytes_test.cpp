/*
 * Checks the little-endian loads and stores, the bounds-checked reads and slices built for
 * untrusted offsets, and the view of text as bytes. The checked calls are tried at the exact end,
 * one past it and with offsets or lengths near the top of u64. Slices are taken from a plain span
 * and from SharedBytes side by side, and both must agree on success and on the error.
 */
#include "kestrix_common/bytes.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "kx/testkit/matchers.h"

namespace kestrix_common {
namespace {

using Bytes = std::vector<uint8_t>;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOkAndEq;

TEST(BytesTest, LoadsAndStoresLittleEndian) {
  // The last byte is 0x88 so that the top bit of the 64-bit value is set: the same bytes must load
  // as a large unsigned number and as a negative int64_t.
  const Bytes bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  EXPECT_EQ(load_le<uint8_t>(bytes.data()), 0x01u);
  EXPECT_EQ(load_le<uint16_t>(bytes.data()), 0x0201u);
  EXPECT_EQ(load_le<uint32_t>(bytes.data()), 0x04030201u);
  EXPECT_EQ(load_le<uint64_t>(bytes.data()), 0x8807060504030201u);
  EXPECT_EQ(load_le<int64_t>(bytes.data()), static_cast<int64_t>(0x8807060504030201u));
  // A width of zero reads no bytes and yields 0.
  EXPECT_EQ(load_le_n(bytes.data(), 0), 0u);
  EXPECT_EQ(load_le_n(bytes.data(), 3), 0x030201u);
  EXPECT_EQ(load_le_n(bytes.data(), 8), 0x8807060504030201u);

  uint8_t out[8] = {};
  store_le(uint64_t{0x8807060504030201u}, out);
  EXPECT_EQ(Bytes(out, out + 8), bytes);
  store_le(uint16_t{0xBEEF}, out);
  EXPECT_EQ(out[0], 0xEF);
  EXPECT_EQ(out[1], 0xBE);

  Bytes appended;
  append_le(0x030201, 3, appended);
  // With a width of 0 nothing is appended, whatever the value.
  append_le(0xFFFF, 0, appended);
  EXPECT_EQ(appended, (Bytes{0x01, 0x02, 0x03}));
}

TEST(BytesTest, ReadLeRefusesReadsPastTheEnd) {
  const Bytes bytes = {1, 0, 0, 0, 2};
  const std::span<const uint8_t> view(bytes);
  EXPECT_THAT(read_le<uint32_t>(view, 0), IsOkAndEq(1u));
  // Offset 1 is the last one where four bytes fit in five. It reads 0, 0, 0, 2, and the 2 lands in
  // the highest byte.
  EXPECT_THAT(read_le<uint32_t>(view, 1), IsOkAndEq(0x02000000u));
  EXPECT_THAT(read_le<uint32_t>(view, 2),
              IsErrWithText("read of 4 bytes at offset 2 runs past the end of 5 bytes"));
  // An offset near the top of u64 must not wrap around the check.
  EXPECT_THAT(read_le<uint64_t>(view, std::numeric_limits<uint64_t>::max() - 3),
              IsErrWithText("read of 8 bytes at offset 18446744073709551612 runs past the end "
                            "of 5 bytes"));
  EXPECT_EQ(read_le<uint8_t>({}, 0).error().kind(), kx::IoErrorKind::InvalidData);
}

TEST(BytesTest, CheckedSlicesStayInsideTheBytes) {
  const Bytes bytes = {1, 2, 3, 4, 5};
  struct Case {
    uint64_t offset;
    uint64_t len;
    bool fits;
  };
  // An empty slice may start at the end (5) but not beyond it (6). In the last two cases offset +
  // len wraps to 0 and to 1, which a check on the plain sum would accept.
  const Case cases[] = {
      {0, 5, true},
      {5, 0, true},
      {2, 3, true},
      {2, 4, false},
      {6, 0, false},
      {1, std::numeric_limits<uint64_t>::max(), false},
      {std::numeric_limits<uint64_t>::max(), 2, false},
  };
  const SharedBytes shared(bytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.len);
    auto span = checked_slice(std::span<const uint8_t>(bytes), c.offset, c.len);
    auto slice = checked_slice(shared, c.offset, c.len);
    ASSERT_EQ(span.is_ok(), c.fits);
    ASSERT_EQ(slice.is_ok(), c.fits);
    if (c.fits) {
      EXPECT_EQ(Bytes(span->begin(), span->end()),
                Bytes(bytes.begin() + static_cast<long>(c.offset),
                      bytes.begin() + static_cast<long>(c.offset + c.len)));
      EXPECT_EQ(slice->data(), shared.data() + c.offset);  // shares, does not copy
      EXPECT_EQ(slice->len(), c.len);
    } else {
      // Both overloads must report the same error, so callers can switch between them without a
      // change in messages.
      EXPECT_EQ(span.error(), slice.error());
      EXPECT_EQ(span.error().kind(), kx::IoErrorKind::InvalidData);
    }
  }
  EXPECT_EQ(checked_slice_from(shared, 5)->len(), 0u);
  EXPECT_EQ(checked_slice_from(std::span<const uint8_t>(bytes), 3)->size(), 2u);
  // With the start past the end there is no remaining length to report, so the message says 0
  // bytes.
  EXPECT_THAT(checked_slice_from(std::span<const uint8_t>(bytes), 6),
              IsErrWithText("read of 0 bytes at offset 6 runs past the end of 5 bytes"));
  EXPECT_THAT(checked_slice_from(shared, 6),
              IsErrWithText("read of 0 bytes at offset 6 runs past the end of 5 bytes"));
}

TEST(BytesTest, AsBytesViewsTheText) {
  const std::string_view text = "ab\xFF";
  const auto bytes = as_bytes(text);
  // Equal addresses show that the bytes are a view: the text must outlive them.
  EXPECT_EQ(static_cast<const void*>(bytes.data()), static_cast<const void*>(text.data()));
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), (Bytes{'a', 'b', 0xFF}));
}

}  // namespace
}  // namespace kestrix_common
