/*
 * Tests a file log source started through a Monitor whose hooks come from an EventCollector, so
 * each test sets the engine's backlog and lets go of event holds itself. One test keeps the job
 * backlog high so the read gate closes after the first event, then lowers it and checks that no
 * line was lost and the counters agree. The other sets a byte limit so that the holds of taken
 * events close the gate until the test releases them.
 */
#include "sources/log_sources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/event_loop.h"
#include "plist/codec.h"
#include "sources/monitor.h"
#include "sources/test_sink.h"

namespace tarvod {
namespace {

using testing::EventCollector;

// A file source on a monitor whose engine the test plays: the backlog and the holds of the
// events it took are the test's to set and let go.
class LogSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills the XXXXXX in place, so the array must be writable and the directory name is
    // read back from it.
    char pattern[] = "/tmp/tarvod-logsource-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mDirectory = pattern;
    mFile = mDirectory + "/app.log";
    // The file exists, empty, before the source starts, so the source follows it from its first
    // byte.
    std::ofstream(mFile).close();
    chmod(mFile.c_str(), 0640);
  }
  void TearDown() override {
    mMonitor.reset();
    std::filesystem::remove_all(mDirectory);
  }
  // A byte limit is set only when maxQueuedBytes is positive; zero leaves the Monitor with no
  // limit on the bytes held.
  Monitor& start(bool backPressure, int64_t maxQueuedBytes) {
    mMonitor = std::make_unique<Monitor>(mCollector.hooks(backPressure, maxQueuedBytes > 0));
    mMonitor->setEventSocketPath(mDirectory + "/evtq");
    mMonitor->setAuthLogSource("none", "");
    if (maxQueuedBytes > 0) mMonitor->setMaxQueuedEventBytes(maxQueuedBytes);
    std::vector<LogSourceProblem> problems;
    const std::optional<plist::Value> sources = plist::ParseTextPropertyList(
        "({ name = app; path = \"" + mFile +
        "\"; patterns = ({ pattern = \"event (?P<n>\\\\d+)(?P<blob>x*)\"; eventType = app; "
        "captureTypes = { n = integer; }; }); })");
    // Log sources must be set before beginListening, which starts a source for each stored config.
    mMonitor->setLogSources(ReadLogSources(&*sources, &problems), mDirectory);
    EXPECT_TRUE(problems.empty());
    mMonitor->beginListening();
    return *mMonitor;
  }
  void append(std::string_view text) { std::ofstream(mFile, std::ios::app) << text; }
  // Twenty empty round trips on the input queue give any pending wake-up (a carried-over batch or
  // a file poll) the chance to run, so a line read wrongly would show up before the check.
  void settle() {
    for (int i = 0; i < 20; ++i) mMonitor->inputQueue()->sync([] {});
  }
  // The n of every event taken, in order.
  std::vector<int64_t> numbers() {
    std::vector<int64_t> taken;
    for (const plist::Dictionary& event : mCollector.events()) {
      taken.push_back(event.findDictionary("eventDetails")->find("n")->integer());
    }
    return taken;
  }

  std::string mDirectory;
  std::string mFile;
  EventCollector mCollector;
  std::unique_ptr<Monitor> mMonitor;
};

// The backlog starts above the high mark, so the first matched line closes the gate; "noise" is
// read but unmatched, which makes four lines read and three matched.
TEST_F(LogSourceTest, StopsReadingWhileTheBacklogIsHighAndResumesWithoutLoss) {
  mCollector.setBacklog(kBackPressureHighJobs + 1);
  start(true, 0);
  append("event 1\nnoise\nevent 2\nevent 3\n");
  ASSERT_TRUE(mCollector.waitFor(1));
  settle();
  EXPECT_EQ(numbers(), (std::vector<int64_t>{1})) << "nothing is read while the backlog is high";
  mCollector.setBacklog(kBackPressureLowJobs);
  ASSERT_TRUE(mCollector.waitFor(3));
  settle();
  EXPECT_EQ(numbers(), (std::vector<int64_t>{1, 2, 3}));
  const auto lines = mMonitor->logSourceLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].read, 4u);
  EXPECT_EQ(lines[0].matched, 3u);
  EXPECT_EQ(mMonitor->eventsFrom(Monitor::EventSource::kLogSources), 3u);
}

// Byte trace with a 48 KB limit: about 20 KB, then 40 KB, then 60 KB. The third event goes over
// the limit, and releasing three holds brings the total back to zero.
TEST_F(LogSourceTest, ItsEventsCountAgainstTheBytesHeldAndWaitForThemToBeLetGo) {
  // Each event weighs about 20 KB: the line twice, as the message and as a capture.
  constexpr int64_t kLimit = 48 * 1024;
  start(false, kLimit);
  const std::string blob(10000, 'x');
  for (int n = 1; n <= 5; ++n) append("event " + std::to_string(n) + blob + "\n");
  ASSERT_TRUE(mCollector.waitFor(3));
  settle();
  EXPECT_EQ(mCollector.size(), 3u) << "the third event took the bytes held past the limit";
  mCollector.releaseHolds(3);
  ASSERT_TRUE(mCollector.waitFor(5));
  settle();
  EXPECT_EQ(numbers(), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  mCollector.releaseHolds(2);
  EXPECT_EQ(mMonitor->queuedBytes().total(), 0u);
}

}  // namespace
}  // namespace tarvod
