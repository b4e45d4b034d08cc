// The lock on the state file, on every system: a second holder finds it
// taken, with the first one's note, until the first lets go.
#include <gtest/gtest.h>

#include "src/platform/file.h"
#include "tests/support/temp_dir.h"

namespace platform {
namespace {

TEST(FileLock, ASecondHolderFindsItTakenWithTheFirstOnesNote) {
  testsupport::TempDir dir("qr-file");
  const std::string path = (dir.path / "state.lock").string();
  auto first = FileLock::TryLock(path, "127.0.0.1:47380");
  ASSERT_TRUE(first) << first.error().Text();
  auto second = FileLock::TryLock(path, "127.0.0.1:47381");
  ASSERT_FALSE(second);
  auto* held = core::As<LockHeldError>(second.error());
  ASSERT_NE(held, nullptr) << second.error().Text();
  EXPECT_EQ(held->Holder, "127.0.0.1:47380");
  first->reset();
  EXPECT_TRUE(FileLock::TryLock(path, "127.0.0.1:47381"));
}

}  // namespace
}  // namespace platform
