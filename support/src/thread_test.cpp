// labels: threaded
#include "kx/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "kx/log.h"

namespace kx {
namespace {

TEST(ThreadTest, KeepsFullNameAndShortensOsName) {
  // The first name has exactly 15 bytes, the most that passes unchanged. The second has 32 and
  // keeps seven from each end.
  EXPECT_EQ(os_thread_name("watch-callbacks"), "watch-callbacks");
  EXPECT_EQ(os_thread_name("thread-kestrix-meta-file-watcher"), "thread-~watcher");
  std::string seen_full;
  std::string seen_os;
  {
    // The jthread joins at the end of the block, so both strings are fully written before the
    // checks read them.
    std::jthread t = spawn_named("thread-kestrix-meta-file-watcher", [&] {
      seen_full = current_thread_name();
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof(buf));
      seen_os = buf;
    });
  }
  EXPECT_EQ(seen_full, "thread-kestrix-meta-file-watcher");
  EXPECT_EQ(seen_os, "thread-~watcher");
  // Names are kept per thread, so naming the spawned one leaves the test's own thread without a
  // name.
  EXPECT_EQ(current_thread_name(), "");
}

// The request replaces the thread's scheduling attributes, its niceness
// among them: a thread made nicer stays as nice.
TEST(ThreadTest, ShortSlicesKeepTheThreadsNiceness) {
  int before = 0;
  int after = 0;
  {
    std::jthread t = spawn_named("short-slices", [&] {
      const auto self = static_cast<id_t>(::gettid());
      // Given a thread id, Linux changes the niceness of that thread alone, so the test's own
      // thread keeps its value. A failed ASSERT returns only from this lambda; before then stays 0
      // and the check after the join fails as well.
      ASSERT_EQ(::setpriority(PRIO_PROCESS, self, 7), 0);
      before = ::getpriority(PRIO_PROCESS, self);
      ask_for_short_slices();
      after = ::getpriority(PRIO_PROCESS, self);
    });
  }
  EXPECT_EQ(before, 7);
  EXPECT_EQ(after, 7);
}

TEST(LogTest, FilterAndSinkSeeEvents) {
  std::vector<std::string> lines;
  log::Sink old = log::set_sink([&](log::Level level, std::string_view target, std::string_view m) {
    lines.push_back(std::string(log::level_name(level)) + " " + std::string(target) + " " +
                    std::string(m));
  });
  KX_WARN("kestrix::test", "dropped {} files", 3);
  // Sent before the filter is set and expected not to reach the sink. The same level passes once
  // the filter admits it, which gives two lines in all.
  KX_INFO("kestrix::test", "not shown {}", 1);
  log::set_filter([](log::Level level, std::string_view) { return level <= log::Level::Info; });
  KX_INFO("kestrix::test", "shown {}", 2);
  log::set_filter(nullptr);
  // The test's sink holds a reference to lines, so the old sink goes back before lines is
  // destroyed.
  log::set_sink(std::move(old));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "WARN kestrix::test dropped 3 files");
  EXPECT_EQ(lines[1], "INFO kestrix::test shown 2");
}

}  // namespace
}  // namespace kx
