// MMSFile against an HTTP server on the loopback address: whole content,
// HTTP errors, the size bound (with and without a length header), the
// time-out, refused schemes and redirects, local files.
#include "mmsfile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "board/testing.h"

namespace {

// Each byte follows from its index (3, 10, 17, ...), so a lost or shifted piece shows up in a
// comparison. The pattern repeats every 256 bytes.
std::string body(size_t n) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(i * 7 + 3);
  return b;
}

// Returns the raw reply for a path. A path not listed falls through to the 404, which is what
// "/missing" relies on.
std::string answer(const std::string& path) {
  using board::testing::LoopbackHttpServer;
  if (path == "/ok") return LoopbackHttpServer::ok_response(body(100000));
  if (path == "/big") return LoopbackHttpServer::ok_response(body(300000));
  // Without a Content-Length the size is known only by counting what arrives, so this path tests
  // the bound during the transfer.
  if (path == "/big-unannounced") return "HTTP/1.0 200 OK\r\n\r\n" + body(300000);
  if (path == "/slow") return "";
  if (path == "/to-file") return "HTTP/1.0 302 Found\r\nLocation: file:///etc/passwd\r\n\r\n";
  if (path == "/to-ok") return "HTTP/1.0 302 Found\r\nLocation: /ok\r\n\r\n";
  return "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(board_.ok());
    // The bound lies between the 100000 bytes of /ok and the 300000 of /big, so the one passes and
    // the other fails.
    MMSFile::setLimits(200000, 500);
  }
  // The limits belong to the class, not to one object, and would otherwise stay in force for later
  // tests.
  void TearDown() override { MMSFile::setLimits(16u << 20, 10000); }
  // Reads from the current position to the end. The buffer comes from the C heap and is the
  // caller's to free.
  static std::string whole(MMSFile& f) {
    void* p = nullptr;
    size_t n = 0;
    if (!f.readBufferEx(&p, &n)) return "<error>";
    std::string s(static_cast<char*>(p), n);
    std::free(p);
    return s;
  }
  board::testing::TempBoard board_;
  board::testing::LoopbackHttpServer server_{answer};
};

TEST_F(FileTest, FetchesTheWholeResource) {
  MMSFile f(server_.url("/ok"));
  ASSERT_EQ(f.getLastError(), MMSFILE_OK);
  EXPECT_EQ(whole(f), body(100000));
  MMSFile upper("HTTP://127.0.0.1:" + server_.url("/to-ok").substr(17));
  EXPECT_EQ(upper.getLastError(), MMSFILE_OK) << "scheme in capitals, a redirect on the same server";
  EXPECT_EQ(whole(upper).size(), 100000u);
}

TEST_F(FileTest, ErrorsAreReportedNotPassedOn) {
  struct Case {
    std::string name;
    int error;
  } cases[] = {
      {server_.url("/missing"), MMSFILE_ERROR_OPEN},
      {server_.url("/big"), MMSFILE_ERROR_TOO_BIG},
      {server_.url("/big-unannounced"), MMSFILE_ERROR_TOO_BIG},
      {server_.url("/slow"), MMSFILE_ERROR_TIMEOUT},
      {server_.url("/to-file"), MMSFILE_ERROR_OPEN},
      {"file:///etc/passwd", MMSFILE_ERROR_OPEN},
      {"ftp://127.0.0.1/x", MMSFILE_ERROR_OPEN},
      {"/mnt/SD0/none.jpg", MMSFILE_ERROR_OPEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = std::chrono::steady_clock::now();
    MMSFile f(c.name);
    EXPECT_EQ(f.getLastError(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    // Starts non-null, so the check below proves that a failed read clears the pointer itself.
    void* p = reinterpret_cast<void*>(1);
    size_t n = 1;
    EXPECT_FALSE(f.readBufferEx(&p, &n));
    EXPECT_EQ(p, nullptr);
  }
}

TEST_F(FileTest, LocalFilesOnTheBoard) {
  // The temporary stream closes at the end of this statement, so the bytes are on disk before
  // MMSFile opens the file.
  std::ofstream(board_.at("/mnt/SD0/a.bin"), std::ios::binary) << "abcdef";
  MMSFile f("/mnt/SD0/a.bin");
  ASSERT_EQ(f.getLastError(), MMSFILE_OK);
  char buf[4];
  size_t n = 0;
  ASSERT_TRUE(f.readBuffer(buf, &n, 2, 2));
  // Counts items, not bytes: two items of two bytes fill the four of buf and leave "ef" to read.
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(whole(f), "ef");
}

}  // namespace
