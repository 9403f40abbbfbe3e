// Reads arbitrary bytes as a term: field, typed reads and the debug form
// must never read out of bounds, whatever the type code and length.
// links: kestrix
#include <cstdint>
#include <span>

#include "kestrix/schema/term.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kestrix::schema::TermView term(std::span<const uint8_t>(data, size));
  (void)term.field();
  (void)term.debug();
  const kestrix::schema::ValueBytes value = term.value();
  (void)value.as_u64();
  (void)value.as_i64();
  (void)value.as_f64();
  (void)value.as_bool();
  (void)value.as_date();
  (void)value.as_str();
  (void)value.as_facet();
  (void)value.as_bytes();
  (void)value.as_ip_addr();
  if (auto json = value.as_json()) (void)json->second.try_debug();
  return 0;
}
