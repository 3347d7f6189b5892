// Debug allocator: guards, alignment, bad frees and the leak report.
#include "nca_malloc.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace fenwix {
namespace {

TEST(NcaMalloc, RoundsZeroFillsAlignsAndGuards) {
  auto* p = static_cast<unsigned char*>(NCA_MALLOC(5));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(p[i], 0);
  uint32_t head;
  std::memcpy(&head, p - 4, 4);
  EXPECT_EQ(head, NCA_MALLOC_MAGIC);
  uintptr_t foot;
  std::memcpy(&foot, p + 8, sizeof foot);
  EXPECT_EQ(foot, reinterpret_cast<uintptr_t>(p - 4));
  NCA_FREE(p);
}

TEST(NcaMalloc, BadFreesAreCountedAndLeftAlone) {
  const NcaMallocStats before = nca_malloc_stats();
  void* p = NCA_MALLOC(16);
  NCA_FREE(p);
  testing::internal::CaptureStdout();
  NCA_FREE(p);  // twice: rejected by the table, never read
  int local = 0;
  NCA_FREE(&local);  // foreign pointer
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("is not valid pointer"), std::string::npos);
  NcaMallocStats after = nca_malloc_stats();
  EXPECT_EQ(after.errors - before.errors, 2u);
  EXPECT_EQ(after.free_ok - before.free_ok, 1u);
}

TEST(NcaMalloc, OverrunFailsFooterAndStaysListed) {
  auto* p = static_cast<unsigned char*>(NCA_MALLOC(8));
  std::memset(p + 8, 0xAB, sizeof(uintptr_t));  // one word past the end
  testing::internal::CaptureStdout();
  NCA_FREE(p);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Not equal with allocated pointer and footer"), std::string::npos);
  std::string rep = nca_malloc_report();
  EXPECT_NE(rep.find("MALLOC MEMORY LEAKS"), std::string::npos);
  EXPECT_NE(rep.find("nca_malloc_test.cpp"), std::string::npos);
  // The report frees nothing: the block is still listed a second time.
  EXPECT_NE(nca_malloc_report().find("Unfreed"), std::string::npos);
}

// Runs `child` in a forked process (which ends there) and returns what it
// printed on standard output, and its wait status in *status.
template <typename Fn>
std::string output_of_child(Fn child, int* status) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    child();
    std::_Exit(1);  // the child ends itself; never fall back into the test
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  *status = -1;
  if (pid > 0) waitpid(pid, status, 0);
  return out;
}

// The report runs by itself when the process ends, by exit or by the
// engine's quick_exit, lists a block that was never freed with its caller,
// and does not change the exit status.
TEST(NcaMalloc, ExitPrintsTheLeakReport) {
  // clang-format off
  const int line = __LINE__; auto leak = [] { return NCA_MALLOC(40); };  // one line: the caller's line
  // clang-format on
  for (bool quick : {false, true}) {
    SCOPED_TRACE(quick ? "quick_exit" : "exit");
    int status = 0;
    const std::string out = output_of_child(
        [&] {
          (void)leak();
          if (quick) std::quick_exit(0);
          std::exit(0);
        },
        &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(out.find("MALLOC MEMORY LEAKS"), std::string::npos) << out;
    EXPECT_NE(out.find("(   40 Bytes) allocated at " + std::string(__FILE__) + ":" + std::to_string(line)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("MALLOC  STATISTICS"), std::string::npos) << out;
  }
}

// A module's record held until exit by design is listed apart and not
// counted; a block that was simply never freed still is.
TEST(NcaMalloc, HeldModuleRecordsAreListedApartAndNotCounted) {
  struct Case {
    bool held;
    bool leak_table;
    int errors;
  } cases[] = {{true, false, 0}, {false, true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held ? "held" : "leaked");
    int status = 0;
    const std::string out = output_of_child(
        [&] {
          void* freed = NCA_MALLOC(8);
          NCA_FREE(freed);
          if (c.held)
            (void)NCA_MALLOC_HELD(64);
          else
            (void)NCA_MALLOC(64);
          std::quick_exit(0);
        },
        &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(out.find("MALLOC MEMORY LEAKS") != std::string::npos, c.leak_table) << out;
    EXPECT_EQ(out.find("held until exit by design") != std::string::npos, c.held) << out;
    char errors[64];
    std::snprintf(errors, sizeof errors, " Errors     : [              %5d Times]", c.errors);
    EXPECT_NE(out.find(errors), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace fenwix
