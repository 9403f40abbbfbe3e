// Options of IP address fields; values are kept as 16-byte IPv6 addresses.
// Field norms follow the fieldnorms flag alone. Plain record (in memory all
// flags default to false).
#pragma once

#include <string>

namespace kestrix::schema {

struct IpAddrOptions {
  bool fast = false;
  bool stored = false;
  bool indexed = false;
  bool fieldnorms = false;

  std::string debug() const;

  bool operator==(const IpAddrOptions&) const = default;
};

}  // namespace kestrix::schema
