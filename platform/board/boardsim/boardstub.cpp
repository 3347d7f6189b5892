// Stand-in for the device's outside programs (reboot, hwclock, insmod, mount,
// mkdosfs, amixer, ...): one program linked under every name. It appends its
// argument vector to the board journal and does only the harmless part of the
// job, all of it under the board root.
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/card_image.h"
#include "board/clock.h"
#include "board/journal.h"
#include "board/node.h"
#include "board/paths.h"
#include "common/update_image.h"
#include "board/sound.h"
#include "devices/sound_config.h"

namespace {

std::string base(const char* a) {
  const char* s = std::strrchr(a, '/');
  return s ? s + 1 : a;
}

// cp copies a folder with -a, -r or -R (links copied as links, never
// followed), as the device saves and restores the settings folder.
int copy_or_move(const std::vector<std::string>& args, bool move) {
  namespace fs = std::filesystem;
  std::vector<std::string> ops;
  bool recursive = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].empty() || args[i][0] != '-')
      ops.push_back(args[i]);
    else if (args[i] == "-a" || args[i] == "-r" || args[i] == "-R")
      recursive = true;
  }
  if (ops.size() != 2) return 1;
  std::error_code ec;
  fs::path src = board::path(ops[0]), dst = board::path(ops[1]);
  if (fs::is_directory(dst)) dst /= fs::path(src).filename();
  if (move) {
    fs::rename(src, dst, ec);
  } else if (fs::is_directory(fs::symlink_status(src))) {
    if (!recursive) {
      std::fprintf(stderr, "%s: -r not specified; omitting directory '%s'\n", args[0].c_str(), ops[0].c_str());
      return 1;
    }
    fs::copy(src, dst,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks, ec);
  } else {
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
  }
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", args[0].c_str(), ec.message().c_str());
    return 1;
  }
  return 0;
}

// dd as the device uses it on the raw NAND and on scratch files: if=, of=,
// bs=, ibs=, obs=, skip=, seek=, count=, conv=notrunc/fsync/fdatasync,
// status=. Offsets and sizes are in blocks as in dd; the copy itself goes in
// large pieces. A device node under /dev is a regular file on the board but
// is treated like the block device it stands for: never truncated.
std::optional<uint64_t> dd_number(std::string_view s) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  uint64_t v = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  std::string_view suf = s.substr(i);
  uint64_t mul = 1;
  if (suf.empty()) {
  } else if (suf == "c") {
  } else if (suf == "w") {
    mul = 2;
  } else if (suf == "b") {
    mul = 512;
  } else {
    const char u = suf[0];
    const std::string_view rest = suf.substr(1);
    const uint64_t base = rest == "B" ? 1000 : 1024;
    if (!(rest.empty() || rest == "B" || rest == "iB")) return std::nullopt;
    int power = u == 'k' || u == 'K' ? 1 : u == 'M' ? 2 : u == 'G' ? 3 : 0;
    if (power == 0) return std::nullopt;
    for (int p = 0; p < power; ++p) mul *= base;
  }
  if (mul != 0 && v > UINT64_MAX / mul) return std::nullopt;
  return v * mul;
}

bool board_device(const std::string& logical) { return logical.rfind("/dev/", 0) == 0; }

int dd_fail(const char* what, const std::string& name) {
  std::fprintf(stderr, "dd: %s '%s': %s\n", what, name.c_str(), std::strerror(errno));
  return 1;
}

int run_dd(const std::vector<std::string>& args) {
  std::string in_name, out_name;
  uint64_t ibs = 512, obs = 512, skip = 0, seek = 0;
  std::optional<uint64_t> count;
  bool notrunc = false, fsync_out = false, quiet = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const size_t eq = a.find('=');
    const std::string key = a.substr(0, eq);
    const std::string val = eq == std::string::npos ? "" : a.substr(eq + 1);
    if (eq == std::string::npos) {
      std::fprintf(stderr, "dd: unrecognized operand '%s'\n", a.c_str());
      return 1;
    }
    if (key == "if") {
      in_name = val;
    } else if (key == "of") {
      out_name = val;
    } else if (key == "conv") {
      size_t start = 0;
      while (start <= val.size()) {
        size_t comma = val.find(',', start);
        std::string c = val.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (c == "notrunc") {
          notrunc = true;
        } else if (c == "fsync" || c == "fdatasync") {
          fsync_out = true;
        } else {
          std::fprintf(stderr, "dd: invalid conversion: '%s'\n", c.c_str());
          return 1;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (key == "status") {
      quiet = val == "none";
    } else if (key == "bs" || key == "ibs" || key == "obs" || key == "skip" || key == "seek" || key == "count") {
      auto n = dd_number(val);
      if (!n || ((key == "bs" || key == "ibs" || key == "obs") && *n == 0)) {
        std::fprintf(stderr, "dd: invalid number: '%s'\n", val.c_str());
        return 1;
      }
      if (key == "bs") ibs = obs = *n;
      if (key == "ibs") ibs = *n;
      if (key == "obs") obs = *n;
      if (key == "skip") skip = *n;
      if (key == "seek") seek = *n;
      if (key == "count") count = *n;
    } else {
      std::fprintf(stderr, "dd: unrecognized operand '%s'\n", a.c_str());
      return 1;
    }
  }
  if (skip > UINT64_MAX / ibs || seek > UINT64_MAX / obs || (count && *count > UINT64_MAX / ibs)) {
    std::fprintf(stderr, "dd: offset too large\n");
    return 1;
  }
  int in = STDIN_FILENO, out = STDOUT_FILENO;
  if (!in_name.empty()) {
    in = ::open(board::path(in_name).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return dd_fail("failed to open", in_name);
  }
  if (!out_name.empty()) {
    out = ::open(board::path(out_name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (out < 0) return dd_fail("failed to open", out_name);
  }
  off_t in_off = static_cast<off_t>(skip * ibs), out_off = static_cast<off_t>(seek * obs);
  struct stat st{};
  if (!notrunc && !out_name.empty() && !board_device(out_name) && ::fstat(out, &st) == 0 && S_ISREG(st.st_mode) &&
      ::ftruncate(out, out_off) != 0)
    return dd_fail("cannot truncate", out_name);
  // Named files are copied by position; standard input and output go on
  // from where they stand, and a pipe is skipped by reading.
  const bool in_at = !in_name.empty() && ::lseek(in, 0, SEEK_CUR) >= 0;
  const bool out_at = !out_name.empty() && ::lseek(out, 0, SEEK_CUR) >= 0;
  if (!out_at && out_off != 0 && ::lseek(out, out_off, SEEK_CUR) < 0) {
    errno = ESPIPE;
    return dd_fail("cannot seek", out_name.empty() ? "standard output" : out_name);
  }
  std::vector<char> buf(1 << 16);
  if (!in_at && in_off != 0 && ::lseek(in, in_off, SEEK_CUR) < 0) {
    for (uint64_t left = static_cast<uint64_t>(in_off); left > 0;) {
      ssize_t n = ::read(in, buf.data(), left < buf.size() ? left : buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      left -= static_cast<uint64_t>(n);
    }
  }
  uint64_t want = count ? *count * ibs : UINT64_MAX, done = 0;
  while (done < want) {
    size_t chunk = want - done < buf.size() ? static_cast<size_t>(want - done) : buf.size();
    ssize_t n = in_at ? ::pread(in, buf.data(), chunk, in_off + static_cast<off_t>(done))
                            : ::read(in, buf.data(), chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return dd_fail("error reading", in_name.empty() ? "standard input" : in_name);
    if (n == 0) break;
    for (ssize_t w = 0; w < n;) {
      ssize_t m = out_at ? ::pwrite(out, buf.data() + w, static_cast<size_t>(n - w),
                                          out_off + static_cast<off_t>(done) + w)
                               : ::write(out, buf.data() + w, static_cast<size_t>(n - w));
      if (m < 0 && errno == EINTR) continue;
      if (m < 0) return dd_fail("error writing", out_name.empty() ? "standard output" : out_name);
      w += m;
    }
    done += static_cast<uint64_t>(n);
  }
  if (fsync_out && ::fsync(out) != 0) return dd_fail("fsync failed for", out_name);
  if (!out_name.empty() && ::close(out) != 0) return dd_fail("error writing", out_name);
  if (!quiet) {
    std::fprintf(stderr, "%llu+%d records in\n%llu+%d records out\n%llu bytes copied\n",
                 static_cast<unsigned long long>(done / ibs), done % ibs ? 1 : 0,
                 static_cast<unsigned long long>(done / obs), done % obs ? 1 : 0,
                 static_cast<unsigned long long>(done));
  }
  return 0;
}

// aplay plays through the board's sound card (its ALSA configuration under
// the board root), so what is played lands in the speaker's WAV file and
// takes as long as the sound lasts: a prompt queue waits for each prompt as
// on the device. Raw PCM takes its format from -r, -c and -f (defaults 8000
// Hz, mono, U8 as aplay's); a WAV file brings its own. -M asks for
// memory-mapped access. A missing file or device fails as aplay does.
struct PcmFormat {
  snd_pcm_format_t format = SND_PCM_FORMAT_U8;
  unsigned rate = 8000;
  unsigned channels = 1;
};

// A WAV file's format and where its samples start; false for anything else
// (then the file is played as raw PCM from its first byte).
bool wav_format(int fd, PcmFormat* f, off_t* data_at, off_t* data_len) {
  uint8_t h[12];
  if (::pread(fd, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return false;
  if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0) return false;
  auto get16 = [](const uint8_t* p) { return static_cast<unsigned>(p[0] | p[1] << 8); };
  auto get32 = [](const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  };
  bool have_fmt = false;
  for (off_t pos = 12;;) {
    uint8_t c[24];
    if (::pread(fd, c, 8, pos) != 8) return false;
    const uint32_t len = get32(c + 4);
    if (std::memcmp(c, "fmt ", 4) == 0) {
      if (len < 16 || ::pread(fd, c + 8, 16, pos + 8) != 16) return false;
      const unsigned tag = get16(c + 8), bits = get16(c + 22);
      f->channels = get16(c + 10);
      f->rate = get32(c + 12);
      if (tag != 1) return false;  // only PCM, as the board's prompts are
      f->format = bits == 8 ? SND_PCM_FORMAT_U8 : bits == 16 ? SND_PCM_FORMAT_S16_LE
                  : bits == 32 ? SND_PCM_FORMAT_S32_LE : SND_PCM_FORMAT_UNKNOWN;
      have_fmt = true;
    } else if (std::memcmp(c, "data", 4) == 0) {
      *data_at = pos + 8;
      *data_len = len;
      return have_fmt;
    }
    pos += 8 + static_cast<off_t>(len) + (len & 1);
  }
}

// Writes every frame of buf, going on where a short write stopped; an
// underrun is recovered and the rest still played.
bool play_frames(snd_pcm_t* pcm, bool mmap, const uint8_t* buf, snd_pcm_uframes_t frames, size_t frame_bytes) {
  while (frames > 0) {
    snd_pcm_sframes_t n = mmap ? snd_pcm_mmap_writei(pcm, buf, frames) : snd_pcm_writei(pcm, buf, frames);
    if (n == -EAGAIN) {
      snd_pcm_wait(pcm, 100);
      continue;
    }
    if (n < 0) {
      if (snd_pcm_recover(pcm, static_cast<int>(n), 1) < 0) {
        std::fprintf(stderr, "aplay: write error: %s\n", snd_strerror(static_cast<int>(n)));
        return false;
      }
      continue;
    }
    buf += static_cast<size_t>(n) * frame_bytes;
    frames -= static_cast<snd_pcm_uframes_t>(n);
  }
  return true;
}

int play_file(const std::string& device, bool mmap, PcmFormat f, const std::string& file) {
  int fd = ::open(board::path(file).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "aplay: main:831: audio open error: %s: %s\n", file.c_str(), std::strerror(errno));
    return 1;
  }
  off_t data_at = 0, data_len = -1;
  wav_format(fd, &f, &data_at, &data_len);
  const ssize_t width = snd_pcm_format_physical_width(f.format);
  if (f.format == SND_PCM_FORMAT_UNKNOWN || width <= 0 || f.rate == 0 || f.channels == 0) {
    std::fprintf(stderr, "aplay: %s: unsupported sample format\n", file.c_str());
    ::close(fd);
    return 1;
  }
  const size_t frame_bytes = static_cast<size_t>(width / 8) * f.channels;
  std::string why;
  snd_pcm_t* pcm = nullptr;
  int e = board::sound_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, &why);
  if (e < 0) {
    std::fprintf(stderr, "aplay: main:831: audio open error: %s%s%s\n", snd_strerror(e), why.empty() ? "" : ": ",
                 why.c_str());
    ::close(fd);
    return 1;
  }
  e = snd_pcm_set_params(pcm, f.format, mmap ? SND_PCM_ACCESS_MMAP_INTERLEAVED : SND_PCM_ACCESS_RW_INTERLEAVED,
                         f.channels, f.rate, 1, 500000);
  if (e < 0) {
    std::fprintf(stderr, "aplay: set_params:1339: Unable to install hw params: %s\n", snd_strerror(e));
    snd_pcm_close(pcm);
    ::close(fd);
    return 1;
  }
  std::vector<uint8_t> buf(4096 * frame_bytes);
  size_t held = 0;  // bytes of a frame cut across two reads
  off_t pos = data_at;
  bool ok = true;
  for (;;) {
    size_t want = buf.size() - held;
    if (data_len >= 0) want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(want), data_at + data_len - pos));
    ssize_t n = want ? ::pread(fd, buf.data() + held, want, pos) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pos += n;
    held += static_cast<size_t>(n);
    const size_t whole = held / frame_bytes;
    if (!(ok = play_frames(pcm, mmap, buf.data(), whole, frame_bytes))) break;
    std::memmove(buf.data(), buf.data() + whole * frame_bytes, held - whole * frame_bytes);
    held -= whole * frame_bytes;
  }
  if (ok) snd_pcm_drain(pcm);
  snd_pcm_close(pcm);
  ::close(fd);
  return ok ? 0 : 1;
}

// The options aplay and arecord share: -D device, -t type, -r rate, -c
// channels, -f format, -d seconds (values attached or as the next word),
// -M memory-mapped access; other words are files.
struct PcmArgs {
  PcmFormat f;
  std::string device = "default";
  unsigned seconds = 0;
  bool mmap = false;
  std::vector<std::string> files;
  std::string badFormat;  // a -f value that names no format
};

PcmArgs parse_pcm_args(const std::vector<std::string>& args) {
  PcmArgs p;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() >= 2 && a[0] == '-' && std::strchr("Dtrfcd", a[1]) != nullptr) {
      std::string v = a.size() > 2 ? a.substr(2) : (i + 1 < args.size() ? args[++i] : "");
      if (a[1] == 'D') p.device = v;
      if (a[1] == 'r') p.f.rate = static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 10));
      if (a[1] == 'c') p.f.channels = static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 10));
      if (a[1] == 'd') p.seconds = static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 10));
      if (a[1] == 'f') {
        p.f.format = snd_pcm_format_value(v.c_str());
        if (p.f.format == SND_PCM_FORMAT_UNKNOWN) p.badFormat = v;
      }
      continue;
    }
    if (a == "-M" || a == "--mmap") p.mmap = true;
    if (!a.empty() && a[0] == '-') continue;  // -q and other flags
    p.files.push_back(a);
  }
  return p;
}

int run_aplay(const std::vector<std::string>& args) {
  const PcmArgs p = parse_pcm_args(args);
  if (!p.badFormat.empty()) {
    std::fprintf(stderr, "aplay: wrong extended format '%s'\n", p.badFormat.c_str());
    return 1;
  }
  const PcmFormat f = p.f;
  const std::string& device = p.device;
  const bool mmap = p.mmap;
  const std::vector<std::string>& files = p.files;
  if (f.rate == 0 || f.channels == 0) {
    std::fprintf(stderr, "aplay: bad rate or channel count\n");
    return 1;
  }
  for (const std::string& file : files)
    if (int rc = play_file(device, mmap, f, file); rc != 0) return rc;
  return 0;
}

// arecord captures from the board's microphone in real time into a raw file
// (-t raw; -d seconds, 0 or absent: until stopped; -r, -c, -f as aplay).
int run_arecord(const std::vector<std::string>& args) {
  const PcmArgs p = parse_pcm_args(args);
  const PcmFormat f = p.f;
  const std::string& device = p.device;
  const unsigned seconds = p.seconds;
  const std::string file = p.files.empty() ? "" : p.files.back();
  const ssize_t width = snd_pcm_format_physical_width(f.format);
  if (f.format == SND_PCM_FORMAT_UNKNOWN || width <= 0 || f.rate == 0 || f.channels == 0 || file.empty()) {
    std::fprintf(stderr, "arecord: bad format or no file\n");
    return 1;
  }
  const size_t frame_bytes = static_cast<size_t>(width / 8) * f.channels;
  int fd = ::open(board::path(file).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "arecord: main:850: audio open error: %s: %s\n", file.c_str(), std::strerror(errno));
    return 1;
  }
  std::string why;
  snd_pcm_t* pcm = nullptr;
  int e = board::sound_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_CAPTURE, &why);
  if (e >= 0) e = snd_pcm_set_params(pcm, f.format, SND_PCM_ACCESS_RW_INTERLEAVED, f.channels, f.rate, 1, 500000);
  if (e < 0) {
    std::fprintf(stderr, "arecord: audio open error: %s%s%s\n", snd_strerror(e), why.empty() ? "" : ": ", why.c_str());
    if (pcm) snd_pcm_close(pcm);
    ::close(fd);
    return 1;
  }
  uint64_t left = seconds ? static_cast<uint64_t>(seconds) * f.rate : UINT64_MAX;
  std::vector<uint8_t> buf(1024 * frame_bytes);
  bool ok = true;
  while (left > 0 && ok) {
    const snd_pcm_uframes_t want = static_cast<snd_pcm_uframes_t>(std::min<uint64_t>(left, 1024));
    snd_pcm_sframes_t n = snd_pcm_readi(pcm, buf.data(), want);
    if (n == -EAGAIN) {
      snd_pcm_wait(pcm, 100);
      continue;
    }
    if (n < 0) {
      if (snd_pcm_recover(pcm, static_cast<int>(n), 1) < 0) ok = false;
      continue;
    }
    const size_t bytes = static_cast<size_t>(n) * frame_bytes;
    ok = ::write(fd, buf.data(), bytes) == static_cast<ssize_t>(bytes);
    left -= static_cast<uint64_t>(n);
  }
  snd_pcm_close(pcm);
  ok = ::close(fd) == 0 && ok;
  return ok ? 0 : 1;
}

// rm of board paths (-f: a missing file is no error; -r: folders too).
int run_rm(const std::vector<std::string>& args) {
  bool force = false;
  int rc = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() > 1 && a[0] == '-') {
      if (a.find('f') != std::string::npos) force = true;
      continue;
    }
    std::error_code ec;
    if (std::filesystem::remove_all(board::path(a), ec) == 0 && !force) rc = 1;
    if (ec) rc = 1;
  }
  return rc;
}

// amixer sets the board codec's numbered controls ("cset numid=N VALUE";
// "cget numid=N" prints one): each kept as a file the sound plugins read, so
// the output volume and switches shape what lands in the speaker file and
// the microphone switches mute capture. Number 1 is "ADC PCM".
int run_amixer(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  for (size_t i = 1; i < args.size(); ++i)
    if (!args[i].empty() && args[i][0] != '-') words.push_back(args[i]);
  if (words.size() < 2 || (words[0] != "cset" && words[0] != "cget") || words[1].rfind("numid=", 0) != 0) {
    std::fprintf(stderr, "amixer: only cset/cget numid=N are known here\n");
    return 1;
  }
  char* end = nullptr;
  const long numid = std::strtol(words[1].c_str() + 6, &end, 10);
  if (end == words[1].c_str() + 6 || *end != '\0' || numid <= 0 || numid > 1000) {
    std::fprintf(stderr, "amixer: bad control %s\n", words[1].c_str());
    return 1;
  }
  const std::string node = numid == BOARD_SOUND_NUMID_ADC_PCM
                               ? std::string(BOARD_SOUND_ADC_PCM)
                               : std::string(BOARD_SOUND_MIXER_DIR) + "/" + std::to_string(numid);
  if (words[0] == "cget") {
    std::string v;
    if (board::read_node(node, &v) != 0) v = "?\n";
    std::printf("numid=%ld\n  : values=%s", numid, v.c_str());
    return 0;
  }
  if (words.size() != 3) {
    std::fprintf(stderr, "amixer: cset needs one value\n");
    return 1;
  }
  const long v = std::strtol(words[2].c_str(), &end, 10);
  if (*end != '\0' || v < 0 || (numid == BOARD_SOUND_NUMID_ADC_PCM && v > BOARD_SOUND_ADC_PCM_MAX)) {
    std::fprintf(stderr, "amixer: bad value %s\n", words[2].c_str());
    return 1;
  }
  // A new file renamed into place: the plugin never reads half a value.
  const std::string tmp = node + ".new";
  if (board::write_node(tmp, std::to_string(v) + "\n") != 0 ||
      std::rename(board::path(tmp).c_str(), board::path(node).c_str()) != 0) {
    std::fprintf(stderr, "amixer: cannot set %s\n", words[1].c_str());
    return 1;
  }
  return 0;
}

// sync flushes the board's file system, not the whole machine's.
void sync_board() {
  int fd = ::open(board::root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

// krx4410_fwup -f IMAGE -t TARGET: the flasher. It checks the image for its
// target and writes the contents into the board's NAND partition of that
// target, board/nand/TARGET.img, apart from dev/ndda1 and /nand1. The
// partition's state file says "writing LEN" from the first byte on and
// "ok LEN CRC" only once the last byte is down, so a cut leaves it torn.
// board/fwup/delay_ms (per 4 KiB) slows it, board/fwup/fail (target names)
// makes it fail before it writes.
int run_fwup(const std::vector<std::string>& args) {
  std::string image, target;
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "-f") image = args[++i];
    else if (args[i] == "-t") target = args[++i];
  }
  if (image.empty() || (target != "nand1" && target != "bootloader" && target != "mtd")) {
    std::fprintf(stderr, "krx4410_fwup: usage: -f IMAGE -t nand1|bootloader|mtd\n");
    return 2;
  }
  std::string fail;
  if (board::read_node("/board/fwup/fail", &fail) == 0) {
    size_t at = 0;
    while (at < fail.size()) {
      size_t nl = fail.find('\n', at);
      if (nl == std::string::npos) nl = fail.size();
      if (fail.substr(at, nl - at) == target) {
        std::fprintf(stderr, "krx4410_fwup: %s: write failed\n", target.c_str());
        return 4;
      }
      at = nl + 1;
    }
  }
  std::string file;
  if (board::read_node(image, &file) != 0) {
    std::fprintf(stderr, "krx4410_fwup: %s: cannot read\n", image.c_str());
    return 3;
  }
  std::string contents;
  const std::string why = dashcam::check_update_image(file, target, &contents);
  if (!why.empty()) {
    std::fprintf(stderr, "krx4410_fwup: %s: not an image for %s (%s)\n", image.c_str(), target.c_str(), why.c_str());
    return 3;
  }
  long delay_ms = 0;
  if (board::read_node_int("/board/fwup/delay_ms", &delay_ms) != 0) delay_ms = 0;
  std::filesystem::create_directories(board::path("/board/nand"));
  const std::string part = "/board/nand/" + target + ".img";
  const std::string state = "/board/nand/" + target + ".state";
  board::write_node(state, "writing " + std::to_string(contents.size()) + "\n");
  int fd = ::open(board::path(part).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 4;
  for (size_t at = 0; at < contents.size(); at += 4096) {
    const size_t n = std::min<size_t>(4096, contents.size() - at);
    if (::write(fd, contents.data() + at, n) != static_cast<ssize_t>(n)) {
      ::close(fd);
      return 4;
    }
    if (delay_ms > 0) ::usleep(static_cast<useconds_t>(delay_ms) * 1000);
  }
  ::fsync(fd);
  ::close(fd);
  char ok[64];
  std::snprintf(ok, sizeof ok, "ok %zu %08X\n", contents.size(),
                dashcam::crc32(reinterpret_cast<const uint8_t*>(contents.data()), contents.size()));
  board::write_node(state, ok);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!board::check_root("boardstub")) return 2;
  std::vector<std::string> args(argv, argv + argc);
  const std::string name = base(argv[0]);
  board::journal_argv(args);

  if (name == "reboot" || name == "poweroff") {
    board::write_node("/board/power", name + "\n");
    return 0;
  }
  if (name == "hwclock") {
    // Short options may be grouped ("-wu": write, the RTC keeping UTC).
    for (const auto& a : args) {
      const bool is_short = a.size() > 1 && a[0] == '-' && a[1] != '-';
      if (a == "--systohc" || (is_short && a.find('w') != std::string::npos)) return board::write_rtc() == 0 ? 0 : 1;
      if (a == "--hctosys" || (is_short && a.find('s') != std::string::npos)) return board::read_rtc() == 0 ? 0 : 1;
    }
    return 0;
  }
  if (name == "sync") {
    sync_board();
    return 0;
  }
  if (name == "dd") return run_dd(args);
  if (name == "aplay") return run_aplay(args);
  if (name == "arecord") return run_arecord(args);
  if (name == "rm") return run_rm(args);
  if (name == "amixer") return run_amixer(args);
  if (name == "mount") return board::standin_mount(args);
  if (name == "umount") return board::standin_umount(args);
  if (name == "mkdosfs" || name == "mkfs.fat" || name == "mkfs.vfat") return board::standin_mkfs(args, false);
  if (name == "mkexfatfs" || name == "mkfs.exfat") return board::standin_mkfs(args, true);
  if (name == "krx4410_fwup") return run_fwup(args);
  if (name == "cp") return copy_or_move(args, false);
  if (name == "mv") return copy_or_move(args, true);
  if (name == "rtsp_server_orchard") {
    // A streaming server runs until it is told to stop.
    for (;;) ::pause();
  }
  return 0;
}
