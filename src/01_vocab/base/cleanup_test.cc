/*
 * Leaves a scope by fall-through, return and exception, recording each guard run in one shared
 * string.
 */
#include "01_vocab/base/cleanup.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace qv {
namespace {

TEST(CleanupTest, RunsOnceOnEveryWayOutUnlessDismissed) {
  std::string ran;
  auto leave = [&](int how) {
    Cleanup note([&] { ran += std::to_string(how); });
    if (how == 1) return;
    if (how == 2) throw std::runtime_error("fault");
    if (how == 3) note.Dismiss();
  };
  leave(0);
  leave(1);
  EXPECT_THROW(leave(2), std::runtime_error);
  leave(3);
  // Exits 0, 1 and 2 each append their digit once; 3 was dismissed and adds nothing.
  EXPECT_EQ(ran, "012");
}

}  // namespace
}  // namespace qv
