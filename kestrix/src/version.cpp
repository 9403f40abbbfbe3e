/*
 * Formats a version's four fields as a compact JSON object; doubled braces print as single ones.
 */
#include "kestrix/version.h"

#include <fmt/core.h>

namespace kestrix {

std::string version_to_json(const Version& version) {
  return fmt::format(R"({{"major":{},"minor":{},"patch":{},"index_format_version":{}}})",
                     version.major, version.minor, version.patch, version.index_format_version);
}

}  // namespace kestrix
