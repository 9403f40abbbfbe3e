#include "kx/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <utility>

#include "kx/scope_guard.h"

namespace kx {
namespace {

bool is_open_fd(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnceWhenTheLastOwnerGoes) {
  int raw = -1;
  {
    UniqueFd first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(first.is_open());
    raw = first.get();
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.is_open());
    EXPECT_EQ(second.get(), raw);
    UniqueFd third;
    third = std::move(second);
    EXPECT_EQ(third.get(), raw);
    EXPECT_TRUE(is_open_fd(raw));
  }
  EXPECT_FALSE(is_open_fd(raw));
}

TEST(UniqueFdTest, ResetClosesTheOldAndReleaseKeepsItOpen) {
  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int old = fd.get();
  fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_NE(fd.get(), old);  // opened before the old one was closed
  EXPECT_FALSE(is_open_fd(old));
  // Given the descriptor it holds, it keeps it: closing it here would leave
  // the owner with a closed number that a later opening takes over.
  const int held = fd.get();
  fd.reset(held);
  EXPECT_TRUE(is_open_fd(held));
  EXPECT_EQ(fd.get(), held);
  const int kept = fd.release();
  EXPECT_FALSE(fd.is_open());
  EXPECT_TRUE(is_open_fd(kept));
  ::close(kept);
}

TEST(ScopeGuardTest, RunsAtScopeEndUnlessDismissed) {
  int runs = 0;
  {
    ScopeGuard guard([&] { ++runs; });
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
  {
    ScopeGuard guard([&] { ++runs; });
    guard.dismiss();
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace kx
