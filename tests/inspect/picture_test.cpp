// The timeline picture, decoded back: each event's marker is at the event's x position.
#include <gtest/gtest.h>

#include "timeline.h"

namespace pdi {
namespace {}  // namespace
}  // namespace pdi
