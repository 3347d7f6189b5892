// Files by name: a local path (on the board) or an "http://" / "https://"
// URL fetched with libcurl. Read mode only. With the cache on, the whole
// resource is fetched when the object is made and reads come from memory.
// A fetch is bounded in size and time (setLimits) and may follow at most
// three redirects, to HTTP(S) only; any other scheme is refused.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

enum MMSFileMode { MMSFM_READ = 0 };

enum MMSFileError {
  MMSFILE_OK = 0,
  MMSFILE_ERROR_OPEN = 1,      // no such file, refused scheme, HTTP error
  MMSFILE_ERROR_TIMEOUT = 2,   // the fetch took longer than allowed
  MMSFILE_ERROR_TOO_BIG = 3,   // larger than the size bound
  MMSFILE_ERROR_MODE = 4,      // a mode other than read
  MMSFILE_ERROR_NOMEM = 5,
};

class MMSFile {
 public:
  MMSFile(const std::string& name, MMSFileMode mode = MMSFM_READ, bool usecache = true);
  MMSFile(const MMSFile&) = delete;
  MMSFile& operator=(const MMSFile&) = delete;

  // 0 when the file is readable, else an MMSFileError.
  int getLastError() const { return error_; }
  std::string getName() const { return name_; }
  // The whole content (from the read position) in a buffer from malloc that
  // the caller frees; false on error (nothing allocated).
  bool readBufferEx(void** ptr, size_t* ritems);
  // Up to size * nitems bytes into ptr; *ritems the whole items read.
  bool readBuffer(void* ptr, size_t* ritems, size_t size, size_t nitems);

  // The bounds of every later fetch (defaults 16 MiB and 10 s).
  static void setLimits(size_t maxBytes, long timeoutMs);
  // True for a name this class fetches over the network.
  static bool isUrl(const std::string& name);

 private:
  void fetch();
  void load_local();

  std::string name_;
  int error_ = MMSFILE_OK;
  std::vector<unsigned char> data_;
  size_t pos_ = 0;
};
