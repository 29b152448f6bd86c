/*
 * Returns the caller's label as both label and best; the path is not read.
 */
#include "format_check.h"

namespace pdi {

FormatCheck CheckRawFormat(const std::string& /*path*/, const Format& label) {
  FormatCheck check;
  check.label = label;
  check.best = label;
  return check;
}

}  // namespace pdi
