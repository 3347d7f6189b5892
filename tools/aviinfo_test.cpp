// aviinfo on a clean two-camera recording and on one cut by a power loss.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "board/testing.h"
#include "testing/media.h"

namespace fenwix {
namespace {

using namespace testmedia;

// Runs the built aviinfo program on recordings written to a temporary board and checks its printed
// report and exit status. The first test covers a complete file with two cameras, one cut short
// and one that does not exist. The second damages a length field in the header and runs the tool
// under a time limit before it captures any output, so an endless loop fails the test instead of
// blocking it.
TEST(AviInfo, ReportsStreamsChunksDurationsAndIndex) {
  board::testing::TempBoard board;
  ASSERT_TRUE(board.ok());
  std::string e;
  auto front = make_h264(160, 120, 60, 30, 0, &e);
  auto rear = make_h264(160, 120, 60, 30, 1, &e);
  ASSERT_EQ(front.size(), 60u) << e;
  Recording rec;
  ASSERT_TRUE(write_recording("/mnt/SD0/clean.avi", front, rear, 160, 120, true, &rec));
  AviFile* open = nullptr;
  Recording cut;
  ASSERT_TRUE(write_recording("/mnt/SD0/cut.avi", front, {}, 160, 120, false, &cut, &open));
  AVI_close_file(open);
  // Takes off the whole index, an 8 byte chunk head and 16 bytes for each entry: 60 frames, 60
  // frame headers and the audio blocks. Five bytes more cut into the last chunk beyond any padding
  // byte, so its declared length no longer fits in the file.
  std::filesystem::resize_file(board.at("/mnt/SD0/cut.avi"), std::filesystem::file_size(board.at("/mnt/SD0/cut.avi")) - 8 - 16 * (120 + cut.audio_blocks) - 5);

  const std::string tool = board::testing::bin_dir() + "/aviinfo";
  std::string out, err;
  ASSERT_EQ(run_host({tool, board.at("/mnt/SD0/clean.avi")}, &out, &err), 0) << err;
  EXPECT_NE(out.find("stream 0: video H264 160x120"), std::string::npos) << out;
  EXPECT_NE(out.find("stream 1: video H264 160x120"), std::string::npos) << out;
  EXPECT_NE(out.find("stream 2: audio format 1, 1 ch, 22050 Hz, 16 bit"), std::string::npos) << out;
  EXPECT_NE(out.find("stream 3: data USER type 0, 60 frame headers"), std::string::npos) << out;
  EXPECT_NE(out.find(" 00dc 60 (2 key)"), std::string::npos) << out;
  EXPECT_NE(out.find(" 01dc 60 (2 key)"), std::string::npos) << out;
  EXPECT_NE(out.find(" 03tx 60 04tx 60"), std::string::npos) << out;
  // From the first to the last of 60 frames there are 59 gaps, and 59/30 s is 1.966 in whole
  // milliseconds.
  EXPECT_NE(out.find("span 1.966 s"), std::string::npos) << out;
  // 240 is 60 entries for each of 00dc, 01dc, 03tx and 04tx.
  EXPECT_NE(out.find("index: yes, " + std::to_string(240 + rec.audio_blocks) + " entries"), std::string::npos) << out;
  EXPECT_NE(out.find("tail: clean"), std::string::npos) << out;

  // A cut recording is still readable, so the tool reports the damage and exits with 0.
  ASSERT_EQ(run_host({tool, board.at("/mnt/SD0/cut.avi")}, &out, &err), 0) << err;
  EXPECT_NE(out.find("index: no"), std::string::npos) << out;
  EXPECT_NE(out.find("tail: cut"), std::string::npos) << out;

  EXPECT_EQ(run_host({tool, board.at("/mnt/SD0/none.avi")}, &out, &err), 1);
}

// aviinfo under coreutils' timeout, its output thrown away (a tool caught in
// a loop would print without end): the exit status, 124 or 137 when it hung.
int aviinfo_within(const std::string& file, int seconds) {
  std::vector<std::string> argv = {"/usr/bin/timeout", "-s", "KILL", std::to_string(seconds),
                                   board::testing::bin_dir() + "/aviinfo", file};
  std::vector<char*> c;
  // The pointers refer to the strings in argv, which must stay unchanged until the spawn; the list
  // has to end with a null.
  for (auto& a : argv) c.push_back(a.data());
  c.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, c[0], &fa, nullptr, c.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  // Death by a signal is told apart by adding 128, so SIGKILL, number 9, gives 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A stream list whose length field is damaged (a card file is outside
// input): the tool says so and ends, never walking backwards for ever or
// reading past the header block.
TEST(AviInfo, DamagedStreamListLengthEndsTheHeaderWalk) {
  board::testing::TempBoard board;
  ASSERT_TRUE(board.ok());
  std::string e;
  auto front = make_h264(160, 120, 10, 30, 0, &e);
  ASSERT_EQ(front.size(), 10u) << e;
  Recording rec;
  ASSERT_TRUE(write_recording("/mnt/SD0/clean.avi", front, {}, 160, 120, true, &rec));
  const std::string tool = board::testing::bin_dir() + "/aviinfo";
  // As signed numbers the first two are -8 and -256: with the 8 bytes of the list head, the walk
  // would stand still or step back by 248. The third points far beyond the block, and 0 and 99 are
  // below the 100 bytes a list needs.
  for (uint32_t bad : {0xFFFFFFF8u, 0xFFFFFF00u, 0x7FFFFFF0u, 0u, 99u}) {
    SCOPED_TRACE(bad);
    const std::string file = board.at("/mnt/SD0/bad.avi");
    std::filesystem::copy_file(board.at("/mnt/SD0/clean.avi"), file,
                               std::filesystem::copy_options::overwrite_existing);
    {
      // The inner block closes the stream, which writes the bytes out before the tool opens the
      // file.
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      // Lowest byte first, as the tool's le32 reads it, whatever the byte order of the host.
      const uint8_t le[4] = {static_cast<uint8_t>(bad), static_cast<uint8_t>(bad >> 8),
                             static_cast<uint8_t>(bad >> 16), static_cast<uint8_t>(bad >> 24)};
      f.seekp(88 + 4);  // the first stream list's length
      f.write(reinterpret_cast<const char*>(le), 4);
    }
    ASSERT_EQ(aviinfo_within(file, 20), 0) << "aviinfo hung or failed on the damaged header";
    std::string out, err;
    ASSERT_EQ(run_host({tool, file}, &out, &err), 0) << err;
    EXPECT_NE(out.find("stream 0: list length " + std::to_string(bad) + " out of the header block"),
              std::string::npos)
        << out;
  }
}

}  // namespace
}  // namespace fenwix
