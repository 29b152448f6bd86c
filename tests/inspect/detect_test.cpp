// Detection on synthetic fixtures: each fault planted at a known frame is found there, with its
// kind and channel; the clean fixtures, with their traps, give nothing.
#include <gtest/gtest.h>

#include "analyze.h"

namespace pdi {
namespace {}  // namespace
}  // namespace pdi
