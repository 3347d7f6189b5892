// The real fenwix on a card that misbehaves under it: folders and the card
// itself vanish, writes fail, the card fills (boardsim card); and on a card
// planted with links, folders and FIFOs named like recordings. Judged by
// cockpit's reports, the log, the files (ffprobe) and checksums of what lies
// outside the board.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/engine.h"
#include "testing/media.h"

namespace fenwix {
namespace {

using namespace enginetest;
namespace M = dashcam;
namespace fs = std::filesystem;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

size_t count_code(const std::vector<int32_t>& codes, int32_t code) {
  return static_cast<size_t>(std::count(codes.begin(), codes.end(), code));
}

// Every recording of a folder plays (ffprobe finds its video and ffmpeg
// decodes it without an error).
void expect_all_play(const board::testing::TempBoard& b, const char* folder) {
  for (const auto& f : recordings(b, folder)) {
    SCOPED_TRACE(f);
    EXPECT_EQ(f.find("_NNN_"), std::string::npos) << "left open";
    const std::string p = b.at(std::string("/mnt/SD0/") + folder + "/" + f);
    const auto st = testmedia::probe(p);
    ASSERT_FALSE(st.empty());
    EXPECT_EQ(st[0].codec, "h264");
    EXPECT_EQ(testmedia::decode_errors(p), "");
  }
}

// A second start and power-off: the start-up repair mends what the faults
// left open.
void restart_and_power_off(const board::testing::TempBoard& b, Cockpit& ui) {
  ui.burst(1, 0);
  const pid_t pid = start_fenwix(b);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(ui.wait(M::MSG_UI_REC_READY, 25000)) << log_tail(b);
  ui.send(M::MSG_POWER_OFF);
  EXPECT_TRUE(stop_reaped(pid, 10000)) << log_tail(b);
}

TEST(CardEngine, RecordingComesBackAfterEachCardFault) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  Cockpit ui;
  const pid_t pid = start_small_driving(b, ui);
  ASSERT_GT(pid, 0);
  std::string failure;
  if (!ui.wait(M::MSG_UI_REC_NOR, 25000)) failure = "no first file; saw " + ui.seen();

  struct Fault {
    const char* name;
    std::vector<std::string> on, off;  // boardsim card verbs; empty: the Driving folder goes
    bool creation_fails;               // while it holds, no file can be made
  } faults[] = {
      {"driving-folder-removed", {}, {}, false},
      {"card-removed", {"remove"}, {"insert"}, true},
      {"io-errors", {"eio", "on"}, {"eio", "off"}, true},
      {"card-full", {"full", "on"}, {"full", "off"}, true},
  };
  auto card = [&](const std::vector<std::string>& verb) {
    std::vector<std::string> args{"card", b.root()};
    args.insert(args.end(), verb.begin(), verb.end());
    return run_boardsim(args);
  };
  size_t failing_runs = 0;
  for (const auto& f : faults) {
    if (!failure.empty()) break;
    // Footage the close-out keeps in the file the fault meets, however
    // slowly a loaded machine encodes.
    if (wait_for_footage(b, "Driving", 45).empty()) {
      failure = std::string(f.name) + ": no footage before the fault; saw " + ui.seen();
      break;
    }
    const size_t mark = ui.codes().size();
    if (f.on.empty()) {
      fs::remove_all(b.at("/mnt/SD0/Driving"));
    } else if (card(f.on) != 0) {
      failure = std::string(f.name) + ": boardsim card failed";
      break;
    }
    usleep(3000 * 1000);
    ui.drain();
    const std::vector<int32_t> during(ui.codes().begin() + static_cast<long>(mark), ui.codes().end());
    if (f.creation_fails) {
      ++failing_runs;
      if (count_code(during, M::MSG_UI_REC_NOR) != 0)
        failure = std::string(f.name) + ": cockpit told of a file that could not be made; saw " + ui.seen();
      if (card(f.off) != 0) failure = std::string(f.name) + ": boardsim card (back) failed";
      // Back at the next front key frame, well inside a file cut (a loaded
      // machine's encoder can space its key frames several seconds apart).
      if (failure.empty() && !ui.wait(M::MSG_UI_REC_NOR, 20000))
        failure = std::string(f.name) + ": recording did not come back; saw " + ui.seen();
    } else if (count_code(during, M::MSG_UI_REC_NOR) != 1) {
      // The folder is made again at once, for a new file.
      failure = std::string(f.name) + ": no new file in a new folder; saw " + ui.seen();
    }
  }
  if (failure.empty() && wait_for_footage(b, "Driving", 45).empty()) failure = "no footage after the last fault";
  ui.send(M::MSG_POWER_OFF);
  const bool clean = stop_reaped(pid, 10000);
  ui.drain();
  ASSERT_TRUE(failure.empty()) << failure << "\n" << log_tail(b, 12000);
  EXPECT_TRUE(clean) << log_tail(b);

  const std::string log = read_text(b.at("/board/fenwix.log"));
  // One line per failure run, not one per frame or per retry. (A writer
  // that lags behind the cameras may meet a short fault inside one file,
  // which then only ends it; the card's removal always stops a new file.)
  const size_t start_failures = count_of(log, "cannot start a driving file");
  EXPECT_GE(start_failures, 1u) << log_tail(b, 12000);
  EXPECT_LE(start_failures, failing_runs) << log_tail(b, 12000);
  EXPECT_EQ(count_of(log, "recording again in"), start_failures);
  EXPECT_LE(count_of(log, "AVI WRITE FRAME FAIL"), failing_runs);
  // A file is reported only once it exists: each report has its [AVI OPEN]
  // (printed once the file is made), and each its end.
  EXPECT_EQ(count_of(log, "[AVI OPEN] /mnt/SD0/Driving/"), count_code(ui.codes(), M::MSG_UI_REC_NOR));
  // Every file ends with its report, but those gone with their folder or
  // card (their close-out finds nothing).
  EXPECT_EQ(count_code(ui.codes(), M::MSG_UI_REC_NOR),
            count_code(ui.codes(), M::MSG_UI_REC_NOR_END) + count_of(log, "[FILE  GONE]"))
      << ui.seen();

  restart_and_power_off(b, ui);
  EXPECT_GE(recordings(b, "Driving").size(), 3u) << read_text(b.at("/board/fenwix.log"));
  expect_all_play(b, "Driving");
}

// A small file of known bytes outside the board, and its checksum.
std::string outside_checksum(const std::string& p) {
  const std::string s = read_text(p);
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return std::to_string(h) + ":" + std::to_string(s.size());
}

TEST(CardEngine, LinksAndOddEntriesOnTheCardAreLeftAlone) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  use_one_small_camera(b);
  std::string cut_bytes;
  // A real recording cut by a power loss, to be repaired.
  {
    std::string e;
    auto front = testmedia::make_h264(160, 120, 45, 15, 0, &e);
    ASSERT_EQ(front.size(), 45u) << e;
    testmedia::Recording rec;
    AviFile* open = nullptr;
    ASSERT_TRUE(fs::create_directories(b.at("/mnt/SD0/Driving")));
    const std::string cut = b.at("/mnt/SD0/Driving/20250101-110000_NNN_D1.avi");
    ASSERT_TRUE(testmedia::write_recording("/mnt/SD0/Driving/20250101-110000_NNN_D1.avi", front, {}, 160, 120,
                                           false, &rec, &open));
    cut_bytes = read_text(cut);  // as the power cut left it: no index
    AVI_close_file(open);
    std::ofstream(cut, std::ios::trunc | std::ios::binary) << cut_bytes;
    // Padded over the smallest recording size with a zero tail, as a cut
    // file often is.
    ASSERT_EQ(::truncate(cut.c_str(), static_cast<off_t>(std::max<size_t>(cut_bytes.size(), 200 * 1024))), 0);
  }
  // Outside the board: a file a link points at, a folder a card folder
  // points at (with a recording-named file in it), a config target.
  const std::string out = b.root() + "-outside";
  fs::remove_all(out);
  ASSERT_TRUE(fs::create_directories(out + "/parking"));
  // Recordings cut by a power loss, as the repair would take them.
  std::string big = cut_bytes;
  big.resize(std::max<size_t>(big.size(), 200 * 1024), '\0');
  std::ofstream(out + "/victim.avi") << big;
  std::ofstream(out + "/small.avi") << "small";
  std::ofstream(out + "/parking/20250101-120000_MMM_P1.avi") << big;
  std::ofstream(out + "/parking/20250101-120100_MOT_P1.avi") << big;
  std::ofstream(out + "/config-target") << "keep me";
  const std::vector<std::string> watched = {out + "/victim.avi", out + "/small.avi",
                                            out + "/parking/20250101-120000_MMM_P1.avi",
                                            out + "/parking/20250101-120100_MOT_P1.avi", out + "/config-target"};
  std::map<std::string, std::string> before;
  for (const auto& p : watched) before[p] = outside_checksum(p);

  const std::string drv = b.at("/mnt/SD0/Driving/");
  const std::string evt = b.at("/mnt/SD0/Event/");
  ASSERT_TRUE(fs::create_directories(evt));
  struct Planted {
    const char* what;
    std::string path;
  } planted[] = {
      {"link to an outside file named like an open recording", drv + "20250101-100000_NNN_D1.avi"},
      {"link to an outside file named like a closed recording", drv + "20250101-100100_NOR_D1.avi"},
      {"link to a small outside file", evt + "20250101-100200_EEE_D1.avi"},
      {"directory named like a recording", drv + "20250101-100300_NNN_D1.avi"},
      {"FIFO named like a recording", drv + "20250101-100400_NNN_D1.avi"},
      {"link at the configuration's temporary name", b.at("/mnt/SD0/Configs/config.dat.tmp")},
  };
  ASSERT_EQ(::symlink((out + "/victim.avi").c_str(), planted[0].path.c_str()), 0);
  ASSERT_EQ(::symlink((out + "/victim.avi").c_str(), planted[1].path.c_str()), 0);
  ASSERT_EQ(::symlink((out + "/small.avi").c_str(), planted[2].path.c_str()), 0);
  ASSERT_TRUE(fs::create_directory(planted[3].path));
  ASSERT_EQ(::mkfifo(planted[4].path.c_str(), 0644), 0);
  ASSERT_EQ(::symlink((out + "/config-target").c_str(), planted[5].path.c_str()), 0);
  // A card folder that is a link off the board.
  ASSERT_EQ(::symlink((out + "/parking").c_str(), b.at("/mnt/SD0/Parking").c_str()), 0);

  Cockpit ui;
  ASSERT_TRUE(ui.ok());
  ui.burst(1, 0);
  const pid_t pid = start_fenwix(b);
  ASSERT_GT(pid, 0);
  const bool ready = ui.wait(M::MSG_UI_REC_NOR, 25000);
  // The real recording was repaired under its closed name at the start.
  const std::string repaired = b.at("/mnt/SD0/Driving/20250101-110000_NOR_D1.avi");
  const bool was_repaired = fs::exists(repaired);
  const auto probed = testmedia::probe(repaired);
  // Removal passes: a full card makes the engine remove its oldest indexed
  // recordings; nothing planted may be among them.
  if (ready) run_boardsim({"card", b.root(), "full", "on"});
  usleep(1500 * 1000);
  run_boardsim({"card", b.root(), "full", "off"});
  ui.send(M::MSG_POWER_OFF);
  const bool clean = stop_reaped(pid, 10000);
  ASSERT_TRUE(ready) << ui.seen() << "\n" << log_tail(b, 12000);
  EXPECT_TRUE(clean) << log_tail(b);
  EXPECT_TRUE(was_repaired) << log_tail(b, 12000);
  ASSERT_FALSE(probed.empty());
  EXPECT_EQ(probed[0].packets, 45);

  for (const auto& p : watched) EXPECT_EQ(outside_checksum(p), before[p]) << p << " outside the board changed";
  EXPECT_TRUE(fs::exists(out + "/parking/20250101-120000_MMM_P1.avi")) << "nothing renamed off the board";
  EXPECT_FALSE(fs::exists(out + "/parking/20250101-120000_MOT_P1.avi"));
  struct stat st{};
  ASSERT_EQ(::lstat(b.at("/mnt/SD0/Parking").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << "the Parking link became a folder";
  for (const auto& p : {planted[0], planted[1], planted[2], planted[3], planted[4]}) {
    EXPECT_EQ(::lstat(p.path.c_str(), &st), 0) << p.what << ": left alone, not removed";
  }
  EXPECT_NE(read_text(b.at("/mnt/SD0/Configs/config.dat")), "") << "the configuration was saved beside the link";
  fs::remove_all(out);
}

}  // namespace
}  // namespace fenwix
