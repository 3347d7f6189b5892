// The player's still capture, zoom frame and kept recordings (SetPlayerCtrl.h).
//
// A still: playback pauses, the capture segment is made and fenwix copies
// the paused frame into it and confirms; the frame becomes a quality-90
// JPEG in Images (or the zoom frame for the viewer). A keep copies the
// played file into Keeping under its KEP name through a temporary name, so
// a copy cut short never shows as a kept recording.
#include <dirent.h>
#include <fcntl.h>
// jpeglib.h needs FILE declared first.
#include <cstdio>
#include <jpeglib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "AppState.h"
#include "DeviceUtil.h"
#include "Log.h"
#include "screens/RecordingNames.h"
#include "board/clock.h"
#include "board/paths.h"
#include "common/tick.h"
#include "screens/ImgViewerCtrl.h"
#include "screens/SetPlayerCtrl.h"
#include "screens/ToRecorder.h"

namespace {

using recnames::baseName;

using screens::popup;
using screens::send;

// The conversion overshoots a byte at both ends: y 255 with u 127 gives about 475.02, which is cut
// to 475 and then limited to 255. A plain cast to uint8_t would wrap instead.
uint8_t clampByte(double v) {
  const int i = static_cast<int>(v);  // toward zero, as the table asks
  return static_cast<uint8_t>(i < 0 ? 0 : i > 255 ? 255 : i);
}

// libjpeg's error exit ends the program; here it ends the one file.
struct JpegError {
  // Must stay the first member: libjpeg hands back a pointer to mgr, and jpegErrorExit casts it to
  // the whole struct to reach jump.
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

// libjpeg does not expect this handler to return, so it prints the message and jumps to the setjmp
// in writeJpeg, which cleans up and reports failure.
void jpegErrorExit(j_common_ptr cinfo) {
  char msg[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, msg);
  std::fprintf(stderr, "jpeg: %s\n", msg);
  std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

// A rename or unlink is an entry in the folder, not in the file, so syncing the file alone does
// not make it last through a power cut.
bool fsyncDir(const std::string& hostDir) {
  const int fd = ::open(hostDir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Waits while a popup shown for `seconds` is up (answered, closed or timed
// out); bounded past its time in case its release never comes.
void waitWhileShown(PopupCtrl* p, int seconds) {
  // For a 10 second popup the wait ends after 15000 ms at the latest.
  const uint64_t end = dashcam::mono_ms() + static_cast<uint64_t>(seconds) * 1000 + 5000;
  while (p->isPopupBusy() && dashcam::mono_ms() < end) {
  }
}

bool isRegular(const std::string& hostPath) {
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link does not pass as a regular file, whatever
  // it points to.
  return ::lstat(hostPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// ---- Frame conversion and JPEG ----

bool SetPlayerCtrl::yuvToRgb(const uint8_t* frame, uint8_t* rgb, int w, int h) {
  // Half the width is the length of a chroma row, so a width of 1 is refused too. On refusal rgb
  // is left as it was.
  if (frame == nullptr || rgb == nullptr || w / 2 <= 0 || static_cast<long>(w) * h <= 0) return false;
  // Size of the full brightness plane; each chroma plane is a quarter of it. At 1920x1080 that is
  // 2073600 bytes, then two planes of 518400.
  const size_t ys = static_cast<size_t>(w) * h;
  const uint8_t* first = frame + ys;             // the planes' order of the frame: V first
  const uint8_t* second = frame + ys + ys / 4;   // then U
  for (int i = 0; i < h; ++i) {
    // One chroma sample serves a block of 2x2 pixels. At width 1920, the pixel in row 5, column 7
    // uses sample 2 * 960 + 3 = 1923.
    const size_t crow = static_cast<size_t>(i / 2) * (w / 2);
    for (int j = 0; j < w; ++j) {
      const double y = frame[static_cast<size_t>(i) * w + j];
      const double u = second[crow + j / 2] - 128.0;
      const double v = first[crow + j / 2] - 128.0;
      uint8_t* px = rgb + (static_cast<size_t>(i) * w + j) * 3;
      px[0] = clampByte(y + 1.732446 * u);
      px[1] = clampByte((y - 0.698001 * u) - 0.703125 * v);
      px[2] = clampByte(y + 1.370705 * v);
    }
  }
  return true;
}

// Compresses row by row into the temporary file and moves it into place only when every byte has
// been written and synced. On failure a picture already at hostPath stays untouched.
bool SetPlayerCtrl::writeJpeg(const std::string& hostPath, const uint8_t* rgb, int w, int h, int quality) {
  // Written beside its place and renamed: a reader never sees half a
  // picture, and a link standing at the place is replaced, not followed.
  const std::string tmp = hostPath + ".part";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "wb");
  if (f == nullptr) {
    // When fdopen fails the descriptor still belongs to this function; once it succeeds, fclose
    // closes it.
    if (fd >= 0) ::close(fd);
    std::fprintf(stderr, "can't open %s\n", hostPath.c_str());
    return false;
  }
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  // Has to be set before the first compress call, since an error in any of them jumps back here
  // with a non-zero result.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::fclose(f);
    ::unlink(tmp.c_str());
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults are derived from in_color_space, so that is set first. They also set a quality,
  // so jpeg_set_quality has to follow.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // libjpeg advances next_scanline itself as it takes rows. Rows are packed without padding, so at
  // width 1920 each starts 5760 bytes after the last.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(rgb + static_cast<size_t>(cinfo.next_scanline) * w * 3);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  // Writes out the last buffered data and the end marker, so it must come before the flush and
  // sync.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  const bool ok = std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0;
  // fclose stands first so that it runs even when the sync failed; the rename is reached only when
  // everything before it succeeded.
  if (std::fclose(f) != 0 || !ok || ::rename(tmp.c_str(), hostPath.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Names the still by the board's wall clock and the channel, for example
// 20261223-101520_IMG_C1.jpg for the front.
std::string SetPlayerCtrl::makeCaptureName() const {
  const struct tm t = board::wall_tm();
  char name[48];
  std::snprintf(name, sizeof name, "%04d%02d%02d-%02d%02d%02d_IMG_C%d.jpg", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, frontChannel ? 1 : 2);
  return name;
}

std::string SetPlayerCtrl::lastCapture() const {
  // The path is copied out under the lock, so a capture that finishes meanwhile cannot change the
  // string while it is being read.
  std::lock_guard<std::mutex> l(lastCaptureMutex_);
  return lastCapture_;
}

// Turns the frame in the capture segment into a JPEG and returns its path as the board knows it,
// without the mapping of board::path. An empty string means nothing was written. The segment is
// released either way.
std::string SetPlayerCtrl::saveImages(bool zoom) {
  // The frame size follows from the channel alone and must match what was put in the segment,
  // because yuvToRgb finds the chroma planes from it.
  const int w = frontChannel ? 1920 : 1280, h = frontChannel ? 1080 : 720;
  const std::string name = makeCaptureName();
  CLOG("JPEG W=%d, H=%d", w, h);
  std::string path = zoom ? std::string(kZoomFrame) : std::string(kImagesDir) + "/" + name;
  if (!zoom) ::mkdir(board::path(kImagesDir).c_str(), 0755);  // the engine keeps it; a new card may lack it
  CLOG("Capture image W=%d, H=%d", w, h);
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3, 0);
  yuvToRgb(static_cast<const uint8_t*>(captureShm), rgb.data(), w, h);
  const bool ok = writeJpeg(board::path(path), rgb.data(), w, h, 90);
  CLOG("%s%s", path.c_str(), ok ? "" : ": not written");
  // Released only now, after the pixels have been converted. The null pointer also makes
  // onCaptureReport ignore a further confirmation.
  if (captureShm) {
    close_shm(captureShm);
    captureShm = nullptr;
  }
  CLOG("Capture ending ..");
  if (!ok) return "";
  if (!zoom) {
    // Only stills are remembered; the zoom frame is a working file for the viewer.
    std::lock_guard<std::mutex> l(lastCaptureMutex_);
    lastCapture_ = path;
  }
  return path;
}

// First half of a capture: pauses, gets the segment and asks for the frame. Playback then stays
// paused and the loading window up until onCaptureReport finishes the job.
void SetPlayerCtrl::requestFrame(bool zoom) {
  if (popup()) popup()->showloadingWindow(15);
  screens::blend(0);
  setPlaying(false);
  CLOG("%s", zoom ? "btn-zoom" : "btn-capture");
  captureShm = get_shm(dashcam::SHM_CAPTURE_KEY, dashcam::SHM_CAPTURE_SIZE);
  if (captureShm == nullptr) {
    // No segment, no frame to ask for: back to playing, nothing written.
    setPlaying(true);
    startPosTimer();
    if (popup()) popup()->showWindow(false, false);
    return;
  }
  // 1 is a zoom, 2 a still and 0 no request. It is set before the message goes out, because an
  // answer that finds 0 is ignored.
  captureMode = zoom ? 1 : 2;
  send(dashcam::MSG_UI_PLAYER_CAPTURE, frontChannel ? 1 : 0);
}

// Second half of a capture. Playback resumes on each path past the first check, except when the
// viewer takes over with the zoom frame.
void SetPlayerCtrl::onCaptureReport(int32_t value) {
  CLOG("Get MSG_UI_PLAYER_CAPTURE_CFM");
  const int mode = captureMode;
  // Only the answer to a request of these windows counts: a stray or late
  // one (after a release, or after the request timed out) writes nothing.
  if (mode == 0 || topWindow == nullptr || captureShm == nullptr) {
    CLOG("no capture request: ignored");
    return;
  }
  if (value < 0) {
    CLOG("no frame from the engine: nothing written");
    // saveImages, which normally releases the segment, is not reached on this path, so it is
    // released here.
    close_shm(captureShm);
    captureShm = nullptr;
    captureMode = 0;
    setPlaying(true);
    startPosTimer();
    if (popup()) popup()->showWindow(false, false);
    return;
  }
  if (mode == 2) {
    saveImages(false);
    setPlaying(true);
    startPosTimer();
    if (popup()) popup()->showWindow(false, false);
  } else {
    const std::string title = filenameLabel ? filenameLabel->getText() : "";
    const bool written = !saveImages(true).empty();
    const int w = frontChannel ? 1920 : 1280, h = frontChannel ? 1080 : 720;
    // The viewer opens only on a frame that was really written; if it cannot show it, the player
    // carries on as after a still.
    if (written && imgViewer->showCaptureImage(title, w, h)) {
      disablePlayerEvent();
    } else {
      setPlaying(true);
      startPosTimer();
      if (popup()) popup()->showWindow(false, false);
    }
  }
  // Cleared last, so the request counts as open until its file is written and the screen is
  // settled.
  captureMode = 0;
}

// ---- Kept recordings ----

std::string SetPlayerCtrl::keepPathOf(const std::string& played) const {
  // Only the file name is changed: 20261223-101520_EVT_P1.AVI becomes 20261223-101520_KEP_P1.AVI.
  // The loop ends because KEP contains none of the three tags.
  std::string name = baseName(played);
  for (const char* tag : {"NOR", "EVT", "MOT"})
    for (size_t p; (p = name.find(tag)) != std::string::npos;) name.replace(p, 3, "KEP");
  return std::string(kKeepingDir) + "/" + name;
}

// Returns the number of entries in the folder, or -1 when the played recording is already among
// them. Also leaves the first other entry in firstKeepFileName, which keepRunning removes when
// room is needed.
int SetPlayerCtrl::keepDirFileCount() {
  firstKeepFileName.clear();
  struct dirent** names = nullptr;
  const std::string dir = board::path(kKeepingDir);
  // Sorted by name, and names start with date and time, so the first entry is the oldest
  // recording.
  const int n = ::scandir(dir.c_str(), &names, nullptr, alphasort);
  // A folder that cannot be read, such as one not made yet, counts as empty; copyToKeeping creates
  // it.
  if (n < 0) return 0;
  int count = 0;
  bool kept = false;
  for (int i = 0; i < n; ++i) {
    const std::string name = names[i]->d_name;
    // Freed as soon as the name is copied, since the loop leaves this round early in several
    // places.
    std::free(names[i]);
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      switch (errno) {
        case EACCES: std::printf("error EACCES\n"); break;
        case EIO: std::printf("error EIO\n"); break;
        case ELOOP: std::printf("error ELOOP\n"); break;
        case ENAMETOOLONG: std::printf("error ENAMETOOLONG\n"); break;
        case ENOENT: std::printf("error ENOENT\n"); break;
        case ENOTDIR: std::printf("error ENOTDIR\n"); break;
        case EOVERFLOW: std::printf("error EOVERFLOW\n"); break;
        default: std::printf("error UNKNOWN(%d)\n", errno); break;
      }
      continue;
    }
    CLOG(">>>>>>>>>>>>>>>>>>>>>[%s]", (std::string(kKeepingDir) + "/" + name).c_str());
    // The name's first 15 characters are its start date and time.
    if (playPath.find(name.substr(0, 15)) != std::string::npos) {
      CLOG("Keeped file");
      kept = true;
    } else {
      if (count == 0) firstKeepFileName = name;
      ++count;
    }
  }
  std::free(names);
  return kept ? -1 : count;
}

// Copies the played file to the temporary name, syncs it and renames it to dest. On failure the
// temporary file is removed and nothing appears under dest.
bool SetPlayerCtrl::copyToKeeping(const std::string& dest) {
  const std::string src = board::path(playPath);
  const std::string out = board::path(dest);
  const std::string tmp = board::path(std::string(kKeepingDir) + "/.keep.part");
  ::mkdir(board::path(kKeepingDir).c_str(), 0755);
  ::unlink(tmp.c_str());
  const int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW);
  const int fd = in < 0 ? -1 : ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  bool ok = in >= 0 && fd >= 0;
  std::vector<char> buf(1 << 16);
  while (ok) {
    const ssize_t r = ::read(in, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    // Zero is the end of the file and the only good way out of the loop; a negative count is a
    // read error.
    if (r <= 0) {
      ok = r == 0;
      break;
    }
    // write may take less than it was given: if 40000 of 65536 bytes go out, the next round sends
    // the other 25536 from offset 40000.
    for (ssize_t done = 0; ok && done < r;) {
      const ssize_t wr = ::write(fd, buf.data() + done, static_cast<size_t>(r - done));
      if (wr < 0 && errno == EINTR) continue;
      // A write that takes nothing counts as a failure; otherwise this loop would never end.
      ok = wr > 0;
      if (ok) done += wr;
    }
  }
  const int savedErrno = errno;
  if (fd >= 0 && (::fsync(fd) != 0 || ::close(fd) != 0)) ok = false;
  if (in >= 0) ::close(in);
  // Comes after the sync, so the final name never points at data that has not reached the card.
  if (ok) ok = ::rename(tmp.c_str(), out.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    CLOG("Keeping %s failed (%s): nothing kept", playPath.c_str(), std::strerror(savedErrno));
  }
  fsyncDir(board::path(kKeepingDir));
  return ok;
}

void SetPlayerCtrl::removeKeptRecordings() {
  const std::string dir = board::path(kKeepingDir);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // Collected first and removed after the scan, because deleting entries while readdir walks the
  // folder can affect what it returns.
  std::vector<std::string> doomed;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".avi") == 0 && isRegular(dir + "/" + name))
      doomed.push_back(dir + "/" + name);
  }
  ::closedir(d);
  for (const std::string& p : doomed) ::unlink(p.c_str());
  fsyncDir(dir);
}

// Returns 0 when nothing was copied, 1 when there was room, 2 when the driver agreed to clear the
// folder, and 3 when only the first recording was removed to make room. keepPlayedFile picks its
// message by this number.
int SetPlayerCtrl::keepRunning() {
  if (playPath.find("KEP") != std::string::npos) {
    CLOG("Keeped file");
    return 0;
  }
  const int n = keepDirFileCount();
  CLOG("firstKeepFileName : %s", firstKeepFileName.c_str());
  // A negative count is the mark for "already kept", so it must be tested before the comparison
  // with the limit, which it would pass.
  if (n < 0) {
    CLOG("%s is Keeped file", playPath.c_str());
    return 0;
  }
  const std::string dest = keepPathOf(playPath);
  if (n < kKeepLimit) {
    if (!copyToKeeping(dest)) return 0;
    CLOG("Complete Keeping : %s ==> %s", playPath.c_str(), dest.c_str());
    send(dashcam::MSG_UI_DISK_KEEP, 0);
    return 1;
  }
  PopupCtrl* p = popup();
  // Stays false without a popup, so the folder is never cleared unasked; only the first recording
  // makes way.
  bool yes = false;
  if (p) {
    // Takes down the loading window that keepPlayedFile put up, so that the question can be shown.
    p->showWindow(false, false);
    p->show_L2_Window(10, "POPUP_KEEP_FOLDER_STR1", "POPUP_KEEP_FOLDER_STR2",
                      "share/images/popup/popup-L/folder-empty.png");
    CLOG("while start");
    waitWhileShown(p, 10);
    yes = p->getYesResult();
    p->showWindow(false, true);
    CLOG("while end");
  }
  int result;
  if (yes) {
    if (p) p->showloadingWindow(30);
    CLOG("Delete Keeping File starting ...");
    removeKeptRecordings();
    result = 2;
  } else {
    if (p) {
      p->popup_save_keepfile(2, "POPUP_ERASE_KEEPFOLDER_NO");
      waitWhileShown(p, 2);
      p->showWindow(false, true);
      p->showloadingWindow(30);
    }
    CLOG("remove %s ...", firstKeepFileName.c_str());
    // A name read from the card: removed as the one entry it is, and only
    // when it is a file.
    const std::string first = board::path(std::string(kKeepingDir) + "/" + firstKeepFileName);
    if (!firstKeepFileName.empty() && firstKeepFileName.find('/') == std::string::npos && isRegular(first))
      ::unlink(first.c_str());
    fsyncDir(board::path(kKeepingDir));
    result = 3;
  }
  // Runs only after room has been made, under the 30 second loading window shown again above.
  const bool copied = copyToKeeping(dest);
  if (p) p->showWindow(false, false);
  // The folder changed either way: the disk manager sums it again.
  send(dashcam::MSG_UI_DISK_KEEP, 0);
  if (!copied) return 0;
  CLOG("Complete Keeping : %s ==> %s", playPath.c_str(), dest.c_str());
  return result;
}

// Playback is paused for the copy and resumes only if it was running before, unlike after a still,
// where it always resumes.
void SetPlayerCtrl::keepPlayedFile() {
  const bool wasPlaying = playing;
  CLOG("showloadingWindow");
  if (popup()) popup()->showloadingWindow(30);
  setPlaying(false);
  const int r = keepRunning();
  if (r == 1) {
    if (popup()) popup()->showWindow(false, false);
    CLOG("POPUP_KEEP_FILE_SAVE start.");
    if (popup()) popup()->popup_save_check(2, "POPUP_KEEP_FILE_SAVE");
    CLOG("POPUP_KEEP_FILE_SAVE end.");
  } else if (r == 2) {
    if (popup()) popup()->popup_save_check(2, "POPUP_ERASE_KEEPFOLDER_YES");
  } else if (r == 0) {
    // Nothing was kept, so the loading window just closes. Result 3 needs no branch: keepRunning
    // has already shown its own notice and closed its windows.
    if (popup()) popup()->showWindow(false, false);
  }
  if (wasPlaying) {
    setPlaying(true);
    startPosTimer();
  }
}
