// IndexRecordOption: how much of a term's postings is recorded and read:
// document numbers only, also term frequencies, also positions. The order of
// the enumerators is meaningful: the lesser of two options is the earlier.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrix::schema {

enum class IndexRecordOption : uint8_t {
  Basic,
  WithFreqs,
  WithFreqsAndPositions,
};

constexpr bool has_freq(IndexRecordOption option) { return option != IndexRecordOption::Basic; }
constexpr bool has_positions(IndexRecordOption option) {
  return option == IndexRecordOption::WithFreqsAndPositions;
}

// The lesser of the two options: what both of them record.
constexpr IndexRecordOption downgrade(IndexRecordOption a, IndexRecordOption b) {
  return a < b ? a : b;
}

// "Basic", "WithFreqs", "WithFreqsAndPositions".
std::string_view debug_name(IndexRecordOption option);
// The JSON names: "basic", "freq", "position".
std::string_view json_name(IndexRecordOption option);

}  // namespace kestrix::schema
