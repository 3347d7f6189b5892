// Prompts through the player: the click (dropped when clicks are off, the
// display timer kept awake either way), voice prompts of the current
// language silenced at speaker level 0 except while the display is off for
// heat, and the last prompt before power-off.
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "AudioPlayCtrl.h"
#include "BaseCtrl.h"
#include "common/tick.h"
#include "testing/testing.h"

using cockpit::testing::journalLines;

namespace {

// A controller with nothing of its own: the prompt operations are the base's.
class NullCtrl : public BaseCtrl {
 public:
  NullCtrl() { ctrlName = "NullCtrl"; }
  void createInputTimer() override {}
  void runHandleInput() override {}
  void startInputTimer() override {}
  void postKeyPressEvent() override {}
  void spareHook() override {}
  void runRecordEvent(const std::string&, const std::string&) override {}
  bool init() override { return true; }
  bool loadDialog() override { return true; }
  void showCurrWindows(bool) override {}
  bool releaseCurrWindows() override { return true; }
  bool loadingCurrentWindows() override { return true; }
};

class PromptsTest : public cockpit::testing::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    ASSERT_TRUE(player_.start());
    appContext.audioPlayCtrl = &player_;
    appContext.displayTimer = &timer_;
    BaseCtrl::setLanguage(2);
  }
  void TearDown() override {
    appContext.audioPlayCtrl = nullptr;
    appContext.displayTimer = nullptr;
    BoardTest::TearDown();
  }
  // The files the player was asked to play, once it is idle.
  std::vector<std::string> played() {
    const uint64_t end = dashcam::mono_ms() + 5000;
    while (player_.isBusy() && dashcam::mono_ms() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<std::string> v;
    for (const std::string& l : journalLines("/usr/bin/aplay")) v.push_back(l.substr(l.rfind(' ') + 1));
    return v;
  }

  AudioPlayCtrl player_;
  MMSTimer timer_{true};
  NullCtrl ctrl_;
};

TEST_F(PromptsTest, ClickPlaysOnlyWhenOnButAlwaysKeepsTheDisplayAwake) {
  appState.sysInfo.touchVolum = 1;
  ctrl_.playClick(true);
  EXPECT_TRUE(timer_.isRunning());
  timer_.stop();
  EXPECT_TRUE(played().empty());
  appState.sysInfo.touchVolum = 0;
  ctrl_.playClick(false);
  EXPECT_FALSE(timer_.isRunning());
  EXPECT_EQ(played(), std::vector<std::string>{"share/sound/waterdrop.pcm"});
}

TEST_F(PromptsTest, VoicePromptsFollowTheSpeakerAndTheHeatFlag) {
  appState.sysInfo.speakerVolum = 0;
  BaseCtrl::playVoice("sound/001.pcm");
  BaseCtrl::playSound("sound/event.pcm");
  EXPECT_TRUE(played().empty());
  appState.tempLcdOff = 1;
  BaseCtrl::playVoice("sound/002.pcm");
  BaseCtrl::playSound("sound/event.pcm");  // sounds stay silent
  EXPECT_EQ(played(), std::vector<std::string>{"share/themes/default/sound/002.pcm"});
  appState.tempLcdOff = 0;
  appState.sysInfo.speakerVolum = 3;
  BaseCtrl::setLanguage(3);
  BaseCtrl::playVoice("sound/003.pcm");
  const auto p = played();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1], "share/themes/Japan/sound/003.pcm");
}

TEST_F(PromptsTest, LastVoiceClosesTheQueue) {
  appState.sysInfo.speakerVolum = 2;
  BaseCtrl::playLastVoice("sound/011.pcm");
  BaseCtrl::playVoice("sound/001.pcm");
  BaseCtrl::playVoiceIfIdle("sound/001.pcm");
  EXPECT_EQ(played(), std::vector<std::string>{"share/themes/default/sound/011.pcm"});
}

// Every voice prompt the program names exists in every language's folder:
// a missing one makes aplay fail at once, so the driver hears nothing and
// the shutdown's 3 s of prompt shrink to nothing.
TEST(PromptFiles, EveryPromptNamedInTheSourcesExistsInEveryLanguage) {
  namespace fs = std::filesystem;
  const std::regex named("\"sound/([0-9]{3})\\.pcm\"");
  std::set<std::string> prompts;
  for (const auto& e : fs::recursive_directory_iterator(std::string(DASHCAM_SOURCE_DIR) + "/cockpit")) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || e.path().extension() != ".cpp" || name.find("_test") != std::string::npos) continue;
    const std::string text = cockpit::testing::readHostFile(e.path().string());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), named); it != std::sregex_iterator(); ++it)
      prompts.insert((*it)[1]);
  }
  ASSERT_GE(prompts.size(), 10u) << "the prompts named by the controllers";
  for (const char* lang : {"default", "Korea", "Japan", "Russia"})
    for (const std::string& p : prompts) {
      const std::string f = std::string(DASHCAM_SOURCE_DIR) + "/share/themes/" + lang + "/sound/" + p + ".pcm";
      std::error_code ec;
      const auto size = fs::file_size(f, ec);
      EXPECT_TRUE(!ec && size > 22050u / 2) << f << " (share/sound/make_prompts.py makes it)";
    }
}

}  // namespace
