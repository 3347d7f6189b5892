// MMSFile: local files on the board, remote ones through libcurl.
#include "mmsfile.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "board/paths.h"

namespace {

// Loads a whole file into memory when the object is constructed and serves reads from that copy.
// The name decides the source: http and https URLs go through curl, other schemes are refused, and
// the rest are paths on the board. A failure is stored in error_, and both read calls then return
// false. The size and time limits are shared by all objects and atomic, so they may be changed
// while other threads load.
std::atomic<size_t> g_max_bytes{16u << 20};
std::atomic<long> g_timeout_ms{10000};

// curl's global setup must come before the first handle, and call_once keeps concurrent first
// fetches from running it twice.
void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::vector<unsigned char>* data;
  size_t max;
  bool too_big = false;
};

// Returning less than len makes curl stop with a general write error, so too_big records the real
// reason for fetch().
size_t on_data(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (s->data->size() + len > s->max) {
    s->too_big = true;
    return 0;  // aborts the transfer
  }
  s->data->insert(s->data->end(), p, p + len);
  return len;
}

// Only s is lowered, so prefix must be given in lower case.
bool starts_with_nocase(const std::string& s, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

void MMSFile::setLimits(size_t maxBytes, long timeoutMs) {
  g_max_bytes = maxBytes;
  g_timeout_ms = timeoutMs;
}

bool MMSFile::isUrl(const std::string& name) {
  return starts_with_nocase(name, "http://") || starts_with_nocase(name, "https://");
}

MMSFile::MMSFile(const std::string& name, MMSFileMode mode, bool usecache) : name_(name) {
  (void)usecache;  // read mode always reads through a whole-file cache
  if (mode != MMSFM_READ) {
    error_ = MMSFILE_ERROR_MODE;
    return;
  }
  if (isUrl(name))
    fetch();
  else if (name.find("://") != std::string::npos)
    error_ = MMSFILE_ERROR_OPEN;  // file://, ftp:// and the like are not fetched
  else
    load_local();
}

void MMSFile::fetch() {
  curl_init_once();
  CURL* c = curl_easy_init();
  if (c == nullptr) {
    error_ = MMSFILE_ERROR_NOMEM;
    return;
  }
  // The limit is read once, so the callback and curl's own check work with the same value during a
  // transfer.
  Sink sink{&data_, g_max_bytes.load()};
  curl_easy_setopt(c, CURLOPT_URL, name_.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 3L);
  // Turns HTTP statuses of 400 and above into errors; otherwise the server's error page would be
  // taken for the file.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  // Keeps curl from using signals for timeouts, which matters in a program with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, g_timeout_ms.load());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, g_timeout_ms.load());
  // Refuses a file whose announced length is too large before the body arrives. A length that is
  // not announced is caught by on_data().
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.max));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  if (rc == CURLE_OK) return;
  // An aborted transfer may have left part of the body here.
  data_.clear();
  if (sink.too_big || rc == CURLE_FILESIZE_EXCEEDED)
    error_ = MMSFILE_ERROR_TOO_BIG;
  else if (rc == CURLE_OPERATION_TIMEDOUT)
    error_ = MMSFILE_ERROR_TIMEOUT;
  else
    error_ = MMSFILE_ERROR_OPEN;
}

void MMSFile::load_local() {
  const int fd = ::open(board::path(name_).c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  // Directories and devices are refused: their st_size does not tell how much can be read.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    error_ = MMSFILE_ERROR_OPEN;
    return;
  }
  if (static_cast<uint64_t>(st.st_size) > g_max_bytes) {
    ::close(fd);
    error_ = MMSFILE_ERROR_TOO_BIG;
    return;
  }
  data_.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // read() may return less than asked, so it is repeated until the buffer is full or the file
  // ends.
  while (got < data_.size()) {
    const ssize_t n = ::read(fd, data_.data() + got, data_.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // The file may have shrunk since fstat, so the unfilled tail is cut off.
  data_.resize(got);
}

// Hands over everything not yet read in a malloc block that the caller must free. At the end of
// the data it still succeeds, with zero items and a non-null block.
bool MMSFile::readBufferEx(void** ptr, size_t* ritems) {
  *ptr = nullptr;
  *ritems = 0;
  if (error_ != MMSFILE_OK) return false;
  const size_t n = data_.size() - pos_;
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) return false;
  if (n) std::memcpy(p, data_.data() + pos_, n);
  pos_ = data_.size();
  *ptr = p;
  *ritems = n;
  return true;
}

bool MMSFile::readBuffer(void* ptr, size_t* ritems, size_t size, size_t nitems) {
  *ritems = 0;
  if (error_ != MMSFILE_OK || size == 0) return false;
  // Only whole items are copied. With 10 bytes left, size 4 and nitems 5, the result is 2 items;
  // pos_ moves by 8 and 2 bytes remain.
  const size_t items = std::min(nitems, (data_.size() - pos_) / size);
  std::memcpy(ptr, data_.data() + pos_, items * size);
  pos_ += items * size;
  *ritems = items;
  return true;
}
