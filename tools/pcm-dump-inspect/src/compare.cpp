/*
 * Prints a message to stderr and returns 2, whatever the options hold.
 */
#include "compare.h"

#include <iostream>

namespace pdi {

void AddCompareOptions(CLI::App* /*sub*/, CompareOptions* /*options*/) {}

int RunCompare(const CompareOptions& /*options*/) {
  std::cerr << "pcm-dump-inspect: compare is not implemented yet\n";
  return 2;
}

}  // namespace pdi
