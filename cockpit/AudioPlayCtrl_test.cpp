// The prompt player on the board's sound card: prompts land in the speaker
// file one after another, whole, taking their length; idle-only queueing,
// the closed queue, and the raised levels of the loud prompt and the lane
// tone (through the amixer stand-in, which the codec obeys).
#include "AudioPlayCtrl.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "board/journal.h"
#include "common/tick.h"
#include "testing/testing.h"

using cockpit::testing::journalLines;
using cockpit::testing::readHostFile;
using cockpit::testing::writeHostFile;

namespace {

constexpr int kRate = 22050;

class AudioPlayTest : public cockpit::testing::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    std::filesystem::create_directories(at("/mnt/SD0/share/sound"));
    ASSERT_TRUE(player_.start());
  }
  // A prompt of constant samples, `ms` long; its logical path.
  std::string tone(const std::string& name, int16_t sample, int ms) {
    const size_t n = static_cast<size_t>(kRate) * static_cast<size_t>(ms) / 1000;
    std::string b(n * 2, '\0');
    for (size_t i = 0; i < n; ++i) std::memcpy(&b[i * 2], &sample, 2);
    const std::string logical = "/mnt/SD0/share/sound/" + name;
    EXPECT_TRUE(writeHostFile(at(logical), b));
    return logical;
  }
  // The samples played so far (after the WAV header).
  std::vector<int16_t> speaker() {
    const std::string w = readHostFile(at("/board/sound/speaker.wav"));
    std::vector<int16_t> s;
    for (size_t i = 44; i + 1 < w.size(); i += 2) {
      int16_t v;
      std::memcpy(&v, &w[i], 2);
      s.push_back(v);
    }
    return s;
  }
  bool waitIdle(unsigned ms = 10000) {
    const uint64_t end = dashcam::mono_ms() + ms;
    while (player_.isBusy()) {
      if (dashcam::mono_ms() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Runs of equal samples: (value, count).
  static std::vector<std::pair<int16_t, size_t>> runs(const std::vector<int16_t>& s) {
    std::vector<std::pair<int16_t, size_t>> r;
    for (int16_t v : s) {
      if (r.empty() || r.back().first != v) r.push_back({v, 0});
      ++r.back().second;
    }
    return r;
  }
  static size_t frames(int ms) { return static_cast<size_t>(kRate) * static_cast<size_t>(ms) / 1000; }

  AudioPlayCtrl player_;
};

TEST_F(AudioPlayTest, PromptsPlayInOrderWholeAndInRealTime) {
  const std::string a = tone("a.pcm", 1000, 300), b = tone("b.pcm", 2000, 200), c = tone("c.pcm", 3000, 250);
  const uint64_t t0 = dashcam::mono_ms();
  EXPECT_TRUE(player_.play(a.c_str()));
  EXPECT_TRUE(player_.isBusy());
  EXPECT_TRUE(player_.play(b.c_str()));
  EXPECT_TRUE(player_.play(nullptr));
  EXPECT_TRUE(player_.play(c.c_str()));
  ASSERT_TRUE(waitIdle());
  const uint64_t took = dashcam::mono_ms() - t0;
  EXPECT_GE(took, 750u);
  EXPECT_LT(took, 3000u);
  const auto r = runs(speaker());
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], std::make_pair(int16_t{1000}, frames(300)));
  EXPECT_EQ(r[1], std::make_pair(int16_t{2000}, frames(200)));
  EXPECT_EQ(r[2], std::make_pair(int16_t{3000}, frames(250)));
}

TEST_F(AudioPlayTest, IdleQueueingKeepsAtMostOneBehind) {
  const std::string longp = tone("long.pcm", 500, 600);
  const std::string c1 = tone("c1.pcm", 601, 50), c2 = tone("c2.pcm", 602, 50), c3 = tone("c3.pcm", 603, 50);
  ASSERT_TRUE(player_.play(longp.c_str()));
  // Let the player take the long prompt out of the queue.
  const uint64_t end = dashcam::mono_ms() + 3000;
  while (journalLines("/usr/bin/aplay").empty() && dashcam::mono_ms() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(player_.playIfIdle(c1.c_str()));
  EXPECT_TRUE(player_.playIfIdle(c2.c_str()));
  EXPECT_TRUE(player_.playIfIdle(c3.c_str()));
  ASSERT_TRUE(waitIdle());
  const auto r = runs(speaker());
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, 500);
  EXPECT_EQ(r[1], std::make_pair(int16_t{601}, frames(50)));
}

TEST_F(AudioPlayTest, ClosedQueueTakesOnlyTheLastPrompt) {
  const std::string p = tone("p.pcm", 700, 50), last = tone("last.pcm", 800, 50);
  player_.closeQueue();
  EXPECT_FALSE(player_.play(p.c_str()));
  EXPECT_FALSE(player_.playIfIdle(p.c_str()));
  EXPECT_TRUE(player_.playAlways(last.c_str()));
  ASSERT_TRUE(waitIdle());
  const auto r = runs(speaker());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], std::make_pair(int16_t{800}, frames(50)));
}

// The loud prompt goes out at level 5 (output volume 26 of 31) and the lane
// tone at the lane level (0: muted); the normal level returns after each.
TEST_F(AudioPlayTest, RaisedPromptsAndNormalLevelAfterwards) {
  const std::string loud = tone("011.pcm", 3100, 100), lane = tone("ldws.pcm", 3100, 100),
                    plain = tone("plain.pcm", 3100, 100);
  player_.setVolume(2);
  player_.setLdwsVolume(0);
  player_.play(loud.c_str());
  player_.play(lane.c_str());
  player_.play(plain.c_str());
  ASSERT_TRUE(waitIdle());
  const auto r = runs(speaker());
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], std::make_pair(int16_t{3100 * 26 / 31}, frames(100)));
  EXPECT_EQ(r[1], std::make_pair(int16_t{0}, frames(100)));
  EXPECT_EQ(r[2], std::make_pair(int16_t{3100 * 18 / 31}, frames(100)));
  std::vector<std::string> seen;
  for (const std::string& l : board::read_journal())
    if (l.find("numid=17") != std::string::npos || l.find("aplay") != std::string::npos)
      seen.push_back(l.substr(l.rfind(' ') + 1));
  const std::vector<std::string> want{"26", "/mnt/SD0/share/sound/011.pcm", "18", "0",
                                      "/mnt/SD0/share/sound/ldws.pcm", "18", "/mnt/SD0/share/sound/plain.pcm"};
  EXPECT_EQ(seen, want);
}

}  // namespace
