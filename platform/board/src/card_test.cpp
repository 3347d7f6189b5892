// The card's faults through `boardsim card`, as the engine's writes see them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/card.h"
#include "board/testing.h"

namespace {


// Creates a card file and writes to it through the card layer: 0 or errno.
int card_create_write(const std::string& logical) {
  // O_EXCL makes an existing name an error, so callers pass a fresh name each time. A fault may
  // show at the open or at the write; both come back as an errno.
  int fd = board::card_open(logical, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const ssize_t n = board::card_write(fd, "data", 4);
  // Saved before the close, which could change errno.
  const int e = n == 4 ? 0 : errno;
  ::close(fd);
  return e;
}

// Runs the same sequence for both faults: an open file and a new file must fail with the fault's
// errno, then work again once it is off. The counter n gives every file a new name across both
// rounds.
TEST(BoardCard, FaultsTakeEffectAndClear) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  struct Case {
    const char* fault;
    int write_errno;
    bool free_zero;
  } cases[] = {{"full", ENOSPC, true}, {"eio", EIO, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // An open file keeps failing while the fault holds, and recovers after.
    int fd = board::card_open("/mnt/SD0/open" + std::to_string(n), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(board::testing::run_boardsim({"card", b.root(), c.fault, "on"}), 0);
    EXPECT_EQ(card_create_write("/mnt/SD0/f" + std::to_string(n++)), c.write_errno);
    // Cleared so that the value checked below comes from this write.
    errno = 0;
    EXPECT_EQ(board::card_write(fd, "x", 1), -1);
    EXPECT_EQ(errno, c.write_errno);
    // Starts at 1, so a 0 afterwards proves that the call wrote it.
    uint64_t cap = 0, free_bytes = 1;
    ASSERT_EQ(board::card_space("/mnt/SD0", &cap, &free_bytes), 0);
    EXPECT_GT(cap, 0u);
    // "full" must report no free space, while "eio" breaks writes and leaves the free space above
    // 0.
    EXPECT_EQ(free_bytes == 0, c.free_zero);
    // Files off the card are never faulted.
    const int off = board::card_open("/tmp/off-card" + std::to_string(n), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(off, 0);
    if (off >= 0) ::close(off);
    ASSERT_EQ(board::testing::run_boardsim({"card", b.root(), c.fault, "off"}), 0);
    EXPECT_EQ(board::card_write(fd, "x", 1), 1);
    EXPECT_EQ(card_create_write("/mnt/SD0/f" + std::to_string(n++)), 0);
    ::close(fd);
  }
  // Words the command does not know exit with 2, unlike a well-formed request that is refused,
  // which exits with 1 in the tests below.
  EXPECT_EQ(board::testing::run_boardsim({"card", b.root(), "eio", "maybe"}), 2);
  EXPECT_EQ(board::testing::run_boardsim({"card", b.root(), "melt"}), 2);
}

// A full card reads 0 free until files are removed; what they took is free
// again (the engine's recycling makes room, not the fault's end).
TEST(BoardCard, RemovalsOnAFullCardMakeRoom) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  const std::string mb(1 << 20, 'x');
  for (const char* n : {"/mnt/SD0/old.avi", "/mnt/SD0/new.avi"}) {
    // Written straight to the host path, not through the card layer. The stream closes at the end
    // of each round, so all 4 MiB are on disk before the card is measured.
    std::ofstream f(b.at(n), std::ios::binary);
    for (int i = 0; i < 4; ++i) f.write(mb.data(), static_cast<std::streamsize>(mb.size()));
  }
  ASSERT_EQ(board::testing::run_boardsim({"card", b.root(), "full", "on"}), 0);
  uint64_t cap = 0, free_bytes = 1;
  ASSERT_EQ(board::card_space("/mnt/SD0", &cap, &free_bytes), 0);
  EXPECT_EQ(free_bytes, 0u);
  ASSERT_EQ(::unlink(b.at("/mnt/SD0/old.avi").c_str()), 0);
  ASSERT_EQ(board::card_space("/mnt/SD0", &cap, &free_bytes), 0);
  // One 4 MiB file was removed, so about 4 MiB must be free. The 64 KiB tolerance allows for a
  // small difference between a file's length and the space counted for it.
  EXPECT_NEAR(static_cast<double>(free_bytes), 4.0 * (1 << 20), 64 * 1024.0) << "the removed file's room";
  {
    std::ofstream f(b.at("/mnt/SD0/more.avi"), std::ios::binary);
    // 6 MiB is more than the 4 MiB freed, so the free figure has to stop at 0 instead of wrapping
    // below it.
    for (int i = 0; i < 6; ++i) f.write(mb.data(), static_cast<std::streamsize>(mb.size()));
  }
  ASSERT_EQ(board::card_space("/mnt/SD0", &cap, &free_bytes), 0);
  EXPECT_EQ(free_bytes, 0u) << "filled again";
  EXPECT_EQ(card_create_write("/mnt/SD0/refused"), ENOSPC) << "writes fail while the fault holds";
  ASSERT_EQ(board::testing::run_boardsim({"card", b.root(), "full", "off"}), 0);
  ASSERT_EQ(board::card_space("/mnt/SD0", &cap, &free_bytes), 0);
  EXPECT_GT(free_bytes, 0u);
}

// Follows one descriptor and one saved file through removal and insertion.
TEST(BoardCard, RemovedCardVanishesAndComesBackWithItsFiles) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_EQ(::mkdir(b.at("/mnt/SD0/Driving").c_str(), 0755), 0);
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // card goes.
  std::ofstream(b.at("/mnt/SD0/Driving/kept.avi")) << "recording";
  int fd = board::card_open("/mnt/SD0/Driving/open.avi", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);

  ASSERT_EQ(board::testing::run_boardsim({"card", b.root(), "remove"}), 0);
  struct stat st{};
  EXPECT_NE(::stat(b.at("/mnt/SD0").c_str(), &st), 0) << "the card's names must vanish";
  EXPECT_TRUE(board::card_faults().removed);
  // Nothing can be made where the card was, and open files fail.
  EXPECT_NE(::mkdir(b.at("/mnt/SD0/Driving").c_str(), 0755), 0);
  EXPECT_NE(card_create_write("/mnt/SD0/Driving/new.avi"), 0);
  errno = 0;
  EXPECT_EQ(board::card_write(fd, "x", 1), -1);
  EXPECT_EQ(errno, EIO);
  // Null pointers are passed because only the result matters here.
  EXPECT_NE(board::card_space("/mnt/SD0", nullptr, nullptr), 0);
  EXPECT_EQ(board::testing::run_boardsim({"card", b.root(), "remove"}), 1) << "already out";

  ASSERT_EQ(board::testing::run_boardsim({"card", b.root(), "insert"}), 0);
  EXPECT_FALSE(board::card_faults().removed);
  std::ifstream kept(b.at("/mnt/SD0/Driving/kept.avi"));
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "recording");
  // The descriptor opened before the removal works again without being reopened.
  EXPECT_EQ(board::card_write(fd, "x", 1), 1);
  ::close(fd);
  EXPECT_EQ(board::testing::run_boardsim({"card", b.root(), "insert"}), 1) << "no card is out";
}

// Anything made at the mount point while the card is out would collide with the returning card.
// Insertion must refuse until the folder is empty, then replace it.
TEST(BoardCard, InsertKeepsWhatWasMadeOnTheBareMountPoint) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_EQ(board::testing::run_boardsim({"card", b.root(), "remove"}), 0);
  ASSERT_EQ(::mkdir(b.at("/mnt/SD0").c_str(), 0755), 0);
  std::ofstream(b.at("/mnt/SD0/stray")) << "x";
  EXPECT_EQ(board::testing::run_boardsim({"card", b.root(), "insert"}), 1);
  struct stat st{};
  EXPECT_EQ(::stat(b.at("/mnt/SD0/stray").c_str(), &st), 0) << "refused, not lost";
  ASSERT_EQ(::unlink(b.at("/mnt/SD0/stray").c_str()), 0);
  EXPECT_EQ(board::testing::run_boardsim({"card", b.root(), "insert"}), 0) << "an empty mount point is the bare one";
  // This test never makes Configs, so finding it shows that the original card folder came back and
  // not the bare one.
  EXPECT_EQ(::stat(b.at("/mnt/SD0/Configs").c_str(), &st), 0);
}

}  // namespace
