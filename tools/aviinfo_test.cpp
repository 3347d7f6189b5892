// aviinfo on a clean two-camera recording and on one cut by a power loss.
#include <gtest/gtest.h>

#include <filesystem>

#include "board/testing.h"
#include "record/record.avilib_testutil.h"

namespace fenwix {
namespace {

using namespace testmedia;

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
  EXPECT_NE(out.find("span 1.966 s"), std::string::npos) << out;
  EXPECT_NE(out.find("index: yes, " + std::to_string(240 + rec.audio_blocks) + " entries"), std::string::npos) << out;
  EXPECT_NE(out.find("tail: clean"), std::string::npos) << out;

  ASSERT_EQ(run_host({tool, board.at("/mnt/SD0/cut.avi")}, &out, &err), 0) << err;
  EXPECT_NE(out.find("index: no"), std::string::npos) << out;
  EXPECT_NE(out.find("tail: cut"), std::string::npos) << out;

  EXPECT_EQ(run_host({tool, board.at("/mnt/SD0/none.avi")}, &out, &err), 1);
}

}  // namespace
}  // namespace fenwix
