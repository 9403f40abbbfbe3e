// labels: threaded
#include "kestrix/directory/watch_event_router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kx/testkit/matchers.h"
#include "kx/thread.h"

namespace kestrix::directory {
namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;

// Records the calls of callbacks, from whichever thread they run on.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> names;
  std::vector<std::string> threads;

  // The callback captures this, so Calls must outlive any broadcast that runs it. The tests read
  // names and threads without the mutex, which works because wait has joined the thread by then.
  WatchCallback named(std::string name) {
    return WatchCallback([this, name] {
      std::lock_guard lock(mutex);
      names.push_back(name);
      threads.push_back(kx::current_thread_name());
    });
  }
};

TEST(WatchCallbackListTest, EmptyBroadcastSucceedsAtOnce) {
  WatchCallbackList list;
  EXPECT_THAT(list.broadcast().wait(), IsOk());
  {
    // The handle dies at the closing brace, leaving a dead entry that the next broadcast removes
    // without starting a thread.
    WatchHandle gone = list.subscribe(WatchCallback([] {}));
  }
  EXPECT_THAT(list.broadcast().wait(), IsOk());
  EXPECT_EQ(list.num_entries(), 0u);
}

TEST(WatchCallbackListTest, RunsLiveCallbacksOnTheirOwnThread) {
  WatchCallbackList list;
  Calls calls;
  std::vector<WatchHandle> handles;
  for (const char* name : {"a", "b", "c", "d"})
    handles.push_back(list.subscribe(calls.named(name)));
  ASSERT_THAT(list.broadcast().wait(), IsOk());
  EXPECT_THAT(calls.names, ::testing::ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(calls.threads, ::testing::Each(std::string("watch-callbacks")));

  // Dropping "a" and "b": the last entry moves into each dead one's place.
  calls.names.clear();
  // With a and b dead, [a, b, c, d] becomes [d, b, c] and then [d, c], so removal changes the
  // order in which callbacks run.
  handles.erase(handles.begin(), handles.begin() + 2);
  ASSERT_THAT(list.broadcast().wait(), IsOk());
  EXPECT_THAT(calls.names, ::testing::ElementsAre("d", "c"));
  EXPECT_EQ(list.num_entries(), 2u);
}

TEST(WatchCallbackListTest, CopiesOfAHandleKeepTheCallback) {
  WatchCallbackList list;
  Calls calls;
  std::optional<WatchHandle> copy;
  {
    WatchHandle handle = list.subscribe(calls.named("kept"));
    copy = handle;
  }
  ASSERT_THAT(list.broadcast().wait(), IsOk());
  // Drops the last owner, so the second broadcast finds nothing to run and names keeps its single
  // entry.
  copy.reset();
  ASSERT_THAT(list.broadcast().wait(), IsOk());
  EXPECT_THAT(calls.names, ::testing::ElementsAre("kept"));
}

TEST(WatchCallbackListTest, FailingCallbackSkipsTheRest) {
  WatchCallbackList list;
  Calls calls;
  WatchHandle first = list.subscribe(calls.named("first"));
  WatchHandle failing = list.subscribe(WatchCallback([] { throw std::runtime_error("boom"); }));
  WatchHandle last = list.subscribe(calls.named("last"));
  // The exception is caught on the broadcast thread, so the flag stays false and wait returns the
  // fixed text, not "boom". The first callback has already run by then.
  EXPECT_THAT(list.broadcast().wait(),
              IsErrWithText("System error.'One of the callback panicked.'"));
  EXPECT_THAT(calls.names, ::testing::ElementsAre("first"));
}

TEST(WatchCallbackListTest, CallbackMayRegisterAnother) {
  WatchCallbackList list;
  Calls calls;
  std::optional<WatchHandle> registered;
  // subscribe takes the writer lock from the broadcast thread, which works because broadcast gave
  // it up before spawning. The has_value check keeps the second broadcast from replacing the inner
  // handle.
  WatchHandle outer = list.subscribe(WatchCallback([&] {
    if (!registered.has_value()) registered = list.subscribe(calls.named("inner"));
  }));
  ASSERT_THAT(list.broadcast().wait(), IsOk());
  EXPECT_TRUE(calls.names.empty());  // not part of the broadcast that registered it
  ASSERT_THAT(list.broadcast().wait(), IsOk());
  EXPECT_THAT(calls.names, ::testing::ElementsAre("inner"));
}

}  // namespace
}  // namespace kestrix::directory
