// labels: threaded
#include "kestrix/directory/file_watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "kestrix/directory/manual_pacer_testing.h"
#include "kestrix/directory/mmap_directory.h"
#include "kx/log.h"
#include "kx/testkit/damage.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"
#include "kx/testkit/temp_dir.h"
#include "kx/thread.h"
#include "kx/utf8.h"

namespace kestrix::directory {
namespace {

namespace fs = std::filesystem;
using kx::testkit::IsOk;
using kx::testkit::TempDir;
using namespace std::chrono_literals;

constexpr auto TIMEOUT = 20s;  // only ever reached when a test fails

using testutil::ManualPacer;

// Counts calls and lets a test wait for a number of them.
class CallCounter {
 public:
  // The returned callback keeps a bare pointer to this counter, so the counter must stay alive
  // until the watcher can no longer call it. Tests either declare the counter before the watcher
  // or wait for the watcher threads to end before leaving.
  WatchCallback callback() {
    return WatchCallback([this] {
      std::lock_guard lock(mutex_);
      ++count_;
      // Recorded so that a test can check which thread ran the callback, not just that it ran.
      threads_.push_back(kx::current_thread_name());
      // Notified with the mutex held: a waiter cannot return from await(), and perhaps let the
      // counter go out of scope, before this call is done.
      changed_.notify_all();
    });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // n is the total since construction, not a number of further calls: await(2) after one call
  // waits for one more. Returns false on timeout, so callers must check it.
  bool await(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, TIMEOUT, [&] { return count_ >= n; });
  }
  std::vector<std::string> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  std::vector<std::string> threads_;
};

// Collects what the watcher logs while the object lives. Captures must not nest, as the destructor
// puts the earlier sink back but clears the filter.
class LogCapture {
 public:
  LogCapture() {
    kx::log::set_filter([](kx::log::Level level, std::string_view target) {
      // Limited to one log target, because tests compare the whole list of lines and a message
      // from elsewhere would break the match.
      return level <= kx::log::Level::Info && target == "kestrix::directory::file_watcher";
    });
    previous_ =
        kx::log::set_sink([this](kx::log::Level level, std::string_view, std::string_view message) {
          // The sink may be called from a watcher thread while the test thread is in take().
          std::lock_guard lock(mutex_);
          lines_.push_back(std::string(kx::log::level_name(level)) + " " + std::string(message));
        });
  }
  ~LogCapture() {
    kx::log::set_sink(previous_);
    kx::log::set_filter(nullptr);
  }
  // Hands over the lines and leaves an empty list, so a second call returns just what was logged
  // since the first.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  kx::log::Sink previous_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The bytes go out unchanged, with no line end added, so a test can also write text that is not
// UTF-8.
void write_text(const fs::path& path, std::string_view text) {
  kx::testkit::write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// Feeds the text in chunks of piece bytes, the last one possibly shorter, so that line ends and
// multi-byte characters can be cut between two feed() calls. piece must be above zero or the loop
// would not end. Empty text feeds nothing.
std::optional<uint32_t> checksum_of(std::string_view text, size_t piece) {
  LinesChecksum c;
  for (size_t at = 0; at < text.size(); at += piece) {
    const std::string_view p = text.substr(at, piece);
    c.feed(std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
  }
  return c.finish();
}

// The plain reference: split into lines, drop the line ends, check and hash.
std::optional<uint32_t> reference_checksum(std::string_view text) {
  uint32_t crc = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a newline nl is npos and substr() takes the rest of the text as the last line.
    std::string_view line = text.substr(0, nl);
    // A "\r" is part of the line end just when "\n" follows. "a\r\nb\r" gives the lines "a" and
    // "b\r".
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (!kx::is_valid_utf8(line)) return std::nullopt;
    // The checksum runs on from line to line with nothing hashed in between, so "a\nb" and "ab"
    // give the same value.
    crc = static_cast<uint32_t>(
        ::crc32(crc, reinterpret_cast<const Bytef*>(line.data()), static_cast<uInt>(line.size())));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return crc;
}

TEST(LinesChecksumTest, IgnoresLineEndsOnly) {
  // A piece of 100 is longer than the text, so the base value comes from a single feed() call.
  const auto base = checksum_of("{\"a\":1,\n\"b\":2}\n", 100);
  ASSERT_TRUE(base.has_value());
  for (const char* same :
       {"{\"a\":1,\r\n\"b\":2}\r\n", "{\"a\":1,\"b\":2}", "{\"a\":1,\n\"b\":2}"}) {
    SCOPED_TRACE(same);
    EXPECT_EQ(checksum_of(same, 3), base);
  }
  EXPECT_NE(checksum_of("{\"a\":1,\r\"b\":2}", 3), base);  // a lone "\r" is content
  EXPECT_NE(checksum_of("{\"a\":1,\"b\":2}\r", 3), base);  // as is one at the very end
  // With one byte per call the two bytes of the last character arrive separately, so an incomplete
  // sequence at the end of a chunk must not be refused yet.
  EXPECT_EQ(checksum_of("caf\xC3\xA9", 1), reference_checksum("caf\xC3\xA9"));
  // The bad byte comes in the second chunk and valid text follows it; the result must still be
  // nullopt.
  EXPECT_EQ(checksum_of("ok\nbad \xFF\nok", 5), std::nullopt);
  // Empty input is valid text with checksum 0, which is different from nullopt.
  EXPECT_EQ(checksum_of("", 1), std::optional<uint32_t>(0));
}

TEST(LinesChecksumTest, MatchesReferenceOverRandomTexts) {
  auto rng = kx::testkit::seeded_rng();
  const std::vector<std::string> atoms = {"a",
                                          "{",
                                          "\"",
                                          "\n",
                                          "\r",
                                          "\r\n",
                                          "\xC3\xA9",
                                          "\xE2\x82\xAC",
                                          "\xF0\x9F\x98\x80",
                                          "\xFF",
                                          "\xC3",
                                          std::string(5000, 'x')};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 60);
    // Even rounds leave out the last three atoms, the two invalid byte strings and the long run,
    // so their texts are valid UTF-8 and real checksums get compared. Drawing from the full list
    // each time would make many rounds end in nullopt on both sides.
    for (int i = 0; i < n; ++i)
      text += atoms[rng() % (round % 2 == 0 ? atoms.size() - 3 : atoms.size())];
    // From 1 to 9000 bytes, so chunks can be shorter or longer than the 5000-byte atom.
    const size_t piece = 1 + rng() % 9000;
    SCOPED_TRACE(round);
    EXPECT_EQ(checksum_of(text, piece), reference_checksum(text));
  }
}

// Gives each test its own directory and a pacer that lets the test decide when the watcher makes
// its next pass. Counts are checked right after next_pass(), which relies on that pass and its
// callbacks being over when it returns. Locals of a test are destroyed before these members, so
// the directory outlasts the watcher.
class FileWatcherTest : public ::testing::Test {
 protected:
  fs::path meta() const { return tmp_ / "meta.json"; }
  TempDir tmp_;
  std::shared_ptr<ManualPacer> pacer_ = std::make_shared<ManualPacer>();
};

TEST_F(FileWatcherTest, WarnsWhileMissingAndRunsCallbacksOnFirstRead) {
  LogCapture logs;
  CallCounter calls;
  auto watcher = std::make_unique<FileWatcher>(meta(), pacer_);
  auto handle = watcher->watch(calls.callback());
  ASSERT_THAT(handle, IsOk());
  // The first pass needs no permission from the pacer. It ends at the first pause, and next_pass()
  // then runs a second one, which is why two warnings are expected below.
  ASSERT_TRUE(pacer_->await_pauses(1));
  ASSERT_TRUE(pacer_->next_pass());
  const std::string warning = "WARN Failed to open meta file " + kx::quote_path(meta()) +
                              ": Os { code: 2, kind: NotFound, message: \"No such file or "
                              "directory\" }";
  EXPECT_THAT(logs.take(), ::testing::ElementsAre(warning, warning));
  // A file that cannot be opened is no change, so nothing has been called yet.
  EXPECT_EQ(calls.count(), 0);

  write_text(meta(), "{}");
  ASSERT_TRUE(pacer_->next_pass());
  EXPECT_EQ(calls.count(), 1);
  EXPECT_THAT(logs.take(),
              ::testing::ElementsAre("INFO Meta file " + kx::quote_path(meta()) + " was modified"));
  EXPECT_THAT(calls.threads(), ::testing::ElementsAre("watch-callbacks"));
  // The handle is still held here, so this also shows that a live handle does not keep the thread
  // running.
  watcher.reset();
  EXPECT_TRUE(wait_for_running_watcher_threads(0, TIMEOUT));
}

TEST_F(FileWatcherTest, RunsCallbacksOncePerRealChange) {
  write_text(meta(), "{\"opstamp\":1,\n\"segments\":[]}\n");
  CallCounter calls;
  FileWatcher watcher(meta(), pacer_);
  auto handle = watcher.watch(calls.callback());
  ASSERT_TRUE(pacer_->await_pauses(1));
  EXPECT_EQ(calls.count(), 1);  // the first read counts as a change

  struct Step {
    const char* content;
    bool is_change;
  };
  const Step steps[] = {
      {"{\"opstamp\":1,\n\"segments\":[]}\n", false},      // identical rewrite
      {"{\"opstamp\":1,\r\n\"segments\":[]}\r\n", false},  // only line ends moved
      {"{\"opstamp\":1,\"segments\":[]}", false},          // lines joined, last "\n" gone
      {"{\"opstamp\":2,\"segments\":[]}", true},
      {"{\"opstamp\":\xFF}", false},  // not UTF-8: the pass is abandoned
      {"{\"opstamp\":2,\"segments\":[]}", false},
      {"{\"opstamp\":3,\"segments\":[]}", true},
  };
  // Starts at 1 for the first read. Traced through the steps it stays 1 for the three rewrites,
  // becomes 2 at opstamp 2, holds through the invalid text and the return to opstamp 2, and ends
  // at 3.
  int expected = 1;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.content);
    // Each step is compared with the last content that was read successfully. The invalid text
    // does not replace that content, so writing opstamp 2 again after it is no change.
    write_text(meta(), s.content);
    ASSERT_TRUE(pacer_->next_pass());
    if (s.is_change) ++expected;
    EXPECT_EQ(calls.count(), expected);
  }

  // Changed and changed back between two passes: nothing to notice.
  write_text(meta(), "{\"opstamp\":4}");
  write_text(meta(), "{\"opstamp\":3,\"segments\":[]}");
  ASSERT_TRUE(pacer_->next_pass());
  EXPECT_EQ(calls.count(), expected);
}

TEST_F(FileWatcherTest, SecondWatchStartsNoThreadAndWaitsForTheNextChange) {
  write_text(meta(), "v1");
  CallCounter first, second;
  FileWatcher watcher(meta(), pacer_);
  auto h1 = watcher.watch(first.callback());
  ASSERT_TRUE(pacer_->await_pauses(1));
  // Registered after "v1" was already read, so that content is not new to this callback.
  auto h2 = watcher.watch(second.callback());
  EXPECT_EQ(running_watcher_threads(), 1u);
  ASSERT_TRUE(pacer_->next_pass());
  EXPECT_EQ(first.count(), 1);
  EXPECT_EQ(second.count(), 0);

  write_text(meta(), "v2");
  ASSERT_TRUE(pacer_->next_pass());
  EXPECT_EQ(first.count(), 2);
  EXPECT_EQ(second.count(), 1);

  // Once its handle is gone a callback is not called again.
  h1 = WatchHandle::empty();
  write_text(meta(), "v3");
  ASSERT_TRUE(pacer_->next_pass());
  EXPECT_EQ(first.count(), 2);
  EXPECT_EQ(second.count(), 2);
}

TEST_F(FileWatcherTest, FailingCallbackDoesNotStopTheWatcher) {
  CallCounter calls;
  // Atomic because the callback uses it from another thread than the test.
  std::atomic<bool> fail{true};
  FileWatcher watcher(meta(), pacer_);
  auto failing = watcher.watch(WatchCallback([&] {
    // exchange() makes just the first run throw; later runs pass, and the callback listed next
    // gets its turn.
    if (fail.exchange(false)) throw std::runtime_error("callback failed");
  }));
  auto counting = watcher.watch(calls.callback());
  // Starting without a file matters: the first watch() already starts passes, and with content
  // present the throw could be used up before the second callback is registered.
  ASSERT_TRUE(pacer_->await_pauses(1));  // no meta.json yet: nothing ran
  write_text(meta(), "v1");
  ASSERT_TRUE(pacer_->next_pass());
  EXPECT_EQ(calls.count(), 0);  // listed after the failing one: skipped
  write_text(meta(), "v2");
  ASSERT_TRUE(pacer_->next_pass());
  // One call, not two: the change to "v1" is not delivered again to the callback that was skipped.
  EXPECT_EQ(calls.count(), 1);
}

TEST_F(FileWatcherTest, CallbackMayDestroyTheWatcher) {
  write_text(meta(), "v1");
  auto watcher = std::make_unique<FileWatcher>(meta(), pacer_);
  CallCounter done;
  std::mutex watcher_mutex;  // guards watcher and handle below, across the two threads
  std::optional<WatchHandle> handle;
  {
    // The file exists, so the callback can start before watch() returns. Holding the mutex makes
    // it wait until watch() is done with the watcher and the handle is stored.
    std::lock_guard lock(watcher_mutex);
    auto destroy = done.callback();
    // destroy is captured by value because it is local to this block, while the callback may run
    // after the block has ended.
    handle = watcher
                 ->watch(WatchCallback([&, destroy] {
                   std::lock_guard inner(watcher_mutex);
                   // The destructor runs inside a callback here, so it must not wait for that same
                   // callback to return.
                   watcher.reset();
                   // Called after the reset, so await(1) succeeding shows that the destructor came
                   // back.
                   destroy();
                 }))
                 .value();
  }
  ASSERT_TRUE(done.await(1));
  EXPECT_TRUE(wait_for_running_watcher_threads(0, TIMEOUT));
}

TEST_F(FileWatcherTest, SleepingWatcherStopsWhenDestroyed) {
  write_text(meta(), "v1");
  CallCounter calls;
  auto watcher = std::make_unique<FileWatcher>(meta());
  auto handle = watcher->watch(calls.callback());
  // No pacer is passed in this test, so the callback count is the one sign that the first pass has
  // happened.
  ASSERT_TRUE(calls.await(1));
  watcher.reset();
  // The sleep between passes ends at once; no need to wait for the period.
  EXPECT_TRUE(wait_for_running_watcher_threads(0, TIMEOUT));
}

TEST(MmapDirectoryWatchTest, ClonesShareOneWatcher) {
  TempDir tmp;
  auto pacer = std::make_shared<ManualPacer>();
  auto dir = MmapDirectory::open(tmp.path(), pacer);
  ASSERT_THAT(dir, IsOk());
  auto clone = dir->box_clone();
  CallCounter a, b;
  auto ha = dir->watch(a.callback());
  auto hb = clone->watch(b.callback());
  // Both callbacks are registered before meta.json exists, so each of them sees both writes below
  // and ends at 2.
  ASSERT_TRUE(pacer->await_pauses(1));
  EXPECT_EQ(running_watcher_threads(), 1u);
  ASSERT_THAT(dir->atomic_write("meta.json", std::string_view("{}")), IsOk());
  ASSERT_TRUE(pacer->next_pass());
  // Written through the clone but expected in both counters, as the two objects watch the same
  // path.
  ASSERT_THAT(clone->atomic_write("meta.json", std::string_view("{\"x\":1}")), IsOk());
  ASSERT_TRUE(pacer->next_pass());
  EXPECT_EQ(a.count(), 2);
  EXPECT_EQ(b.count(), 2);

  clone.reset();
  EXPECT_EQ(running_watcher_threads(), 1u);  // the directory still lives
  // Assigning an error destroys the directory held in the result, the last one using the watcher.
  // The counters are declared after dir and die before it, so the thread has to end here, while
  // they still exist.
  dir = kx::Err(OpenDirectoryError(OpenDirectoryError::DoesNotExist{"gone"}));
  EXPECT_TRUE(wait_for_running_watcher_threads(0, TIMEOUT));
}

TEST(MmapDirectoryWatchTest, NoticesACommitWithTheRealClock) {
  TempDir tmp;
  auto dir = MmapDirectory::open(tmp.path());
  ASSERT_THAT(dir, IsOk());
  ASSERT_THAT(dir->atomic_write("meta.json", std::string_view("{\"opstamp\":1}")), IsOk());
  EXPECT_EQ(running_watcher_threads(), 0u);  // nothing watched, no thread
  CallCounter calls;
  auto handle = dir->watch(calls.callback());
  // The first content must be seen before the second write. Otherwise the watcher could read
  // opstamp 2 as its first content and the count would stop at 1.
  ASSERT_TRUE(calls.await(1));
  ASSERT_THAT(dir->atomic_write("meta.json", std::string_view("{\"opstamp\":2}")), IsOk());
  ASSERT_TRUE(calls.await(2));
  dir = kx::Err(OpenDirectoryError(OpenDirectoryError::DoesNotExist{"gone"}));
  EXPECT_TRUE(wait_for_running_watcher_threads(0, TIMEOUT));
}

}  // namespace
}  // namespace kestrix::directory
