// Each unit test stands for one run of the tool: the bounds it meets count
// from its own start (run_deadline.h), not from the start of the test
// binary, which may be minutes before. A test on the fake clock begins its
// run again when it installs the clock (useFakeClock).
#include <gtest/gtest.h>

#include "platform/linux/run_deadline.h"

namespace fshelper::sys {
namespace {

class RunPerTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { markRunStart(); }
};

// Before main, which gtest_main gives: the listeners are set before any
// test runs.
const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new RunPerTest);
  return true;
}();

}  // namespace
}  // namespace fshelper::sys
