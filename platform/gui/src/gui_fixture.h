// Test fixture of the GUI layer: a fresh board, the layer started from the
// project's own configuration and resources.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "board/testing.h"
#include "gui/testing.h"
#include "mms.h"

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(board_.ok()) << board_.error();
    ASSERT_EQ(0, ::chdir(DASHCAM_SOURCE_DIR));
    ASSERT_TRUE(mmsInit(0x33D, 0, nullptr, "./etc/diskorc_arm.xml", "Norvelle", "VONK Solution"));
  }
  void TearDown() override { mmsRelease(); }

  // Writes a file under the board root and returns its host path.
  std::string write(const std::string& name, const std::string& text) {
    const std::string p = board_.root() + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  MMSWindow* load(const std::string& file) {
    MMSWindow* w = dm_.loadDialog(file);
    EXPECT_NE(nullptr, w) << file;
    return w;
  }

  // Host path of a board path.
  std::string at(const std::string& logical) const { return board_.at(logical); }

  board::testing::TempBoard board_;
  MMSDialogManager dm_;
};

// Runs a host tool (argv, no shell) and returns its standard output.
inline std::string run_tool(const std::vector<std::string>& argv, int* status = nullptr) {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (status) *status = st;
  return out;
}
