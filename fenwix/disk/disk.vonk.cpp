// The card's recordings: names, close-out, indexes, quotas, recycling and
// the start-up repair (rules in the header).
#include "disk/disk.vonk.h"
#include "system/system.device.h"

#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "board/card.h"
#include "board/clock.h"
#include "board/node.h"
#include "board/paths.h"
#include "common/control_message.h"
#include "record/record.avilib.h"
#include "system/system.config.h"
#include "system/system.manager.h"

namespace fenwix {

namespace {

constexpr const char* kSrc = "disk/disk.vonk";
constexpr const char* kFolderNames[DISK_FOLDERS] = {"Driving", "Event", "Parking", "Keeping", "Images"};

DiskState g_state;
// Names made before the disk manager's start still go to the card.
const bool g_base_set = [] {
  std::snprintf(g_state.base, sizeof g_state.base, "%s", kCardRoot);
  return true;
}();
std::atomic<DiskSpaceProbe> g_probe{nullptr};
std::atomic<uint32_t> g_pause_ms{5000};

std::string host(const std::string& logical) { return board::path(logical); }

void copy_text(char* dst, size_t n, const std::string& src) {
  size_t k = std::min(n - 1, src.size());
  std::memcpy(dst, src.data(), k);
  dst[k] = 0;
}

const char* base_name(const char* path) {
  const char* s = std::strrchr(path, '/');
  return s ? s + 1 : path;
}


// The size of a regular file that is not a link; anything else is no
// recording and is left alone.
bool regular_size(const std::string& logical, uint64_t* size) {
  struct stat st{};
  if (::lstat(host(logical).c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    std::printf("[%s] not a regular file, left alone: %s\n", kSrc, logical.c_str());
    return false;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool exists(const std::string& logical) {
  struct stat st{};
  return ::lstat(host(logical).c_str(), &st) == 0;
}

// Makes a removal or rename durable before the next one is decided.
void sync_folder(const std::string& logical_folder) {
  int fd = ::open(host(logical_folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// The file's data on the card before its name says it is complete: a
// closed tag on a file whose index never reached the card would never be
// repaired.
void sync_file(const std::string& logical) {
  int fd = ::open(host(logical).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

std::string folder_of(const std::string& path) {
  size_t s = path.rfind('/');
  return s == std::string::npos ? std::string(".") : path.substr(0, s);
}

// A card file's folder, opened as a folder and never through a link: the
// removals, truncations and renames act on its entries from this
// descriptor, so a folder swapped for a link after its entry was checked
// cannot lead them off the card (ELOOP or ENOTDIR then). -1 with errno.
int open_folder(const std::string& logical_folder) {
  return ::open(host(logical_folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Runs `op(folder_fd, entry_name)` on a card path's entry; keeps its errno.
template <class Op>
int at_folder(const std::string& logical, Op op) {
  const int dfd = open_folder(folder_of(logical));
  if (dfd < 0) return -1;
  const int rc = op(dfd, base_name(logical.c_str()));
  const int e = errno;
  ::close(dfd);
  errno = e;
  return rc;
}

int unlink_entry(const std::string& logical) {
  return at_folder(logical, [](int dfd, const char* n) { return ::unlinkat(dfd, n, 0); });
}

// rename() that never replaces an existing file. RENAME_NOREPLACE where the
// file system has it; elsewhere (FAT, exFAT) a check first: only this engine
// creates recordings, so nothing races it between the check and the rename.
int rename_noreplace(const std::string& from, const std::string& to) {
  const int tdfd = open_folder(folder_of(to));
  if (tdfd < 0) return -1;
  const char* t = base_name(to.c_str());
  const int rc = at_folder(from, [tdfd, t](int fdfd, const char* f) {
    if (::renameat2(fdfd, f, tdfd, t, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    struct stat st{};
    if (::fstatat(tdfd, t, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
      return -1;
    }
    return ::renameat(fdfd, f, tdfd, t);
  });
  const int e = errno;
  ::close(tdfd);
  errno = e;
  return rc;
}

// Sorted names of a folder's entries (".", ".." skipped). False when the
// folder cannot be listed.
bool list_sorted(const std::string& logical_folder, std::vector<std::string>* out) {
  DIR* d = ::opendir(host(logical_folder).c_str());
  if (!d) return false;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    out->emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(out->begin(), out->end());
  return true;
}

// Adds a file to a folder's index; the caller holds the index mutex.
bool index_add_locked(int folder, const std::string& path, uint64_t size, bool new_group) {
  if (path.size() > DISK_PATH_MAX) return false;
  DiskFolderState& f = g_state.folders[folder];
  if (new_group || f.groups.empty() || f.groups.back().count >= DISK_GROUP_ENTRIES) {
    f.groups.emplace_back();
    DiskFileGroup& g = f.groups.back();
    std::memset(&g, 0, sizeof g);
    copy_text(g.folder, sizeof g.folder, std::string(g_state.base) + "/" + kFolderNames[folder]);
  }
  DiskFileGroup& g = f.groups.back();
  if (g.count >= DISK_GROUP_ENTRIES) return false;
  DiskFileEntry& e = g.entries[(g.head + g.count) % DISK_GROUP_ENTRIES];
  std::snprintf(e.path, sizeof e.path, "%s", path.c_str());
  e.size = size;
  g.count++;
  return true;
}

int cameras_now() {
  long v = 0;
  int n = (board::read_node_int(kRearPresenceNode, &v) == 0 && v != 0) ? 2 : 1;
  g_state.cameras = n;
  return n;
}

std::string stamp_of(time_t t) {
  struct tm tm = board::wall_tm_at(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%4d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

// The open and closed names for a stamp; the first second whose names are
// both free is taken, and the file is made there (exclusively, never through
// a link), so a name is only handed out for a file that exists.
bool make_name(int folder, const char* open_tag, char letter, int cams, char* dest) {
  const char* closed = disk_closed_tag(open_tag);
  std::string dir = std::string(g_state.base) + "/" + kFolderNames[folder];
  time_t t = board::wall_time();
  for (int i = 0; i < 3600; ++i, ++t) {
    std::string st = stamp_of(t);
    char tail[16];
    std::snprintf(tail, sizeof tail, "_%c%d.avi", letter, cams);
    std::string open_name = dir + "/" + st + "_" + open_tag + tail;
    std::string closed_name = dir + "/" + st + "_" + closed + tail;
    if (exists(open_name) || exists(closed_name)) continue;
    if (open_name.size() > DISK_PATH_MAX) return false;
    int fd = board::card_open(open_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return false;
    ::close(fd);
    std::snprintf(dest, 128, "%s", open_name.c_str());
    return true;
  }
  return false;
}

int new_file(int folder, const char* open_tag, int report, char* dest, int cameras, bool parking) {
  if (!dest) return 0;
  // A folder removed (or replaced by a link) under the running engine is
  // made again before the file.
  if (!disk_make_folder(g_state.base, kFolderNames[folder])) return 0;
  int cams = cameras >= 1 ? (cameras >= 2 ? 2 : 1) : cameras_now();
  g_state.cameras = cams;
  char letter = (folder == DISK_PARKING || parking) ? 'P' : 'D';
  {
    std::lock_guard<std::mutex> lk(g_state.index_mutex);
    DiskFolderState& f = g_state.folders[folder];
    if (f.groups.empty() || f.groups.back().count >= DISK_GROUP_ENTRIES) {
      f.groups.emplace_back();
      DiskFileGroup& g = f.groups.back();
      std::memset(&g, 0, sizeof g);
      copy_text(g.folder, sizeof g.folder, std::string(g_state.base) + "/" + kFolderNames[folder]);
    }
  }
  char name[128];
  if (!make_name(folder, open_tag, letter, cams, name)) return 0;
  std::memcpy(dest, name, sizeof name);
  disk_send_report(dashcam::MBOX_UI, report, 0);
  return 1;
}

// The file name's tag position, or -1 when the name is not a recording.
int tag_pos(const std::string& path) {
  const char* b = base_name(path.c_str());
  if (!disk_is_recording_name(b)) return -1;
  return static_cast<int>((b - path.c_str()) + 16);
}

int close_out(const char* path, int discard, int folder, int end_code, const char* fn) {
  if (!path) return 0;
  std::string p = path;
  uint64_t size = 0;
  if (!regular_size(p, &size)) {
    // Gone with its folder or its card: nothing to close out, no report.
    struct stat st{};
    if (::lstat(host(p).c_str(), &st) != 0) std::printf("[FILE  GONE] %s\n", p.c_str());
    return 0;
  }
  if (discard == DISK_CLOSE_UNINDEXED && size >= DISK_MIN_RECORDING_BYTES) {
    std::printf("[FILE  KEPT OPEN] %s: its index is not on the card; the next start repairs it\n", p.c_str());
    disk_send_report(dashcam::MBOX_UI, end_code, 0);
    return 1;
  }
  if (size < DISK_MIN_RECORDING_BYTES || discard == 1) {
    if (unlink_entry(p) != 0)
      std::printf("[FILE  Remove failed] %s: %s\n", p.c_str(), std::strerror(errno));
    else
      std::printf("[FILE  Removed] %s(%ld) KByte\n", p.c_str(), static_cast<long>(size / 1024));
    disk_send_report(dashcam::MBOX_UI, end_code, 0);
    return 1;
  }
  int tp = tag_pos(p);
  const char* closed = tp >= 0 ? disk_closed_tag(p.substr(static_cast<size_t>(tp), 3).c_str()) : nullptr;
  if (!closed) {
    if (folder == DISK_EVENT) std::printf("%s file name not found\n", "qx_file_created_event");
    return 0;
  }
  std::string np = p;
  np.replace(static_cast<size_t>(tp), 3, closed);
  if (np.size() > DISK_PATH_MAX) {
    std::printf("%s: name too long to index: %s\n", fn, np.c_str());
    return 0;
  }
  sync_file(p);
  if (rename_noreplace(p, np) != 0) {
    std::printf("%s file rename faileure\n", fn);
    return 0;
  }
  sync_folder(folder_of(np));
  {
    std::lock_guard<std::mutex> lk(g_state.index_mutex);
    if (!index_add_locked(folder, np, size, false)) return 0;
    g_state.folders[folder].used += size;
  }
  std::printf("[FILE  CLOSE] %s(%ld) KByte\n", np.c_str(), static_cast<long>(size / 1024));
  disk_send_report(dashcam::MBOX_UI, end_code, 0);
  return 1;
}

// The card's capacity and free space as the board gives them: the card has
// a size of its own, not the host disk's, and a full card reads 0 free.
int statfs_probe(const char* base, DiskSpace* out) { return board::card_space(base, &out->capacity, &out->free); }

int64_t clamp_quota(int32_t share, int64_t total) {
  if (share <= 0 || total <= 0) return 0;
  return static_cast<int64_t>(share) * (total / 100);
}

void read_shares() {
  SystemConfig* c = GetSystemConfig();
  g_state.shares[DISK_DRIVING] = c->inf_ratio;
  g_state.shares[DISK_EVENT] = c->evt_ratio;
  g_state.shares[DISK_PARKING] = c->park_ratio;
  g_state.shares[DISK_KEEPING] = 0;
  g_state.shares[DISK_IMAGES] = c->jpg_ratio;
}

void compute_quotas() {
  for (int f : {DISK_DRIVING, DISK_PARKING, DISK_EVENT, DISK_IMAGES})
    g_state.folders[f].quota = clamp_quota(g_state.shares[f], g_state.total);
}

// Lowers a folder's count by what a removal freed (under the index mutex:
// close-outs on the writers' threads raise it at the same time).
void lower_used(int folder, uint64_t freed) {
  std::lock_guard<std::mutex> lk(g_state.index_mutex);
  DiskFolderState& f = g_state.folders[folder];
  f.used = freed > f.used ? 0 : f.used - freed;
}

// Read under the index mutex: the writers' close-outs raise the count on
// their own threads.
bool over_quota(int f) {
  std::lock_guard<std::mutex> lk(g_state.index_mutex);
  const DiskFolderState& s = g_state.folders[f];
  return s.used > static_cast<uint64_t>(s.quota);
}

// The folder to take from when the card runs short: continuous footage
// before parking footage before events; a folder over its quota first.
int floor_victim() {
  static const int kOrder[] = {DISK_DRIVING, DISK_PARKING, DISK_EVENT};
  for (int f : kOrder)
    if (over_quota(f) && disk_index_count(f) > 0) return f;
  for (int f : kOrder)
    if (disk_index_count(f) > 0) return f;
  return -1;
}

}  // namespace

DiskState* disk_state() { return &g_state; }

const char* disk_folder_name(int folder) {
  return folder >= 0 && folder < DISK_FOLDERS ? kFolderNames[folder] : "";
}

void disk_set_space_probe(DiskSpaceProbe probe) { g_probe = probe; }
void disk_set_removal_pause_ms(uint32_t ms) { g_pause_ms = ms; }

int disk_probe_space(const char* base, DiskSpace* out) {
  DiskSpaceProbe p = g_probe.load();
  return p ? p(base, out) : statfs_probe(base, out);
}

bool disk_is_recording_name(const char* n) {
  if (!n || std::strlen(n) != 26) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  for (int i = 0; i < 8; ++i)
    if (!digit(n[i])) return false;
  if (n[8] != '-') return false;
  for (int i = 9; i < 15; ++i)
    if (!digit(n[i])) return false;
  if (n[15] != '_' || !alpha(n[16]) || !alpha(n[17]) || !alpha(n[18]) || n[19] != '_') return false;
  if (!alpha(n[20]) || !digit(n[21]) || n[22] != '.') return false;
  return alpha(n[23]) && alpha(n[24]) && (alpha(n[25]) || digit(n[25]));
}

const char* disk_closed_tag(const char* tag) {
  if (!tag) return nullptr;
  if (std::strncmp(tag, "NNN", 3) == 0) return "NOR";
  if (std::strncmp(tag, "EEE", 3) == 0) return "EVT";
  if (std::strncmp(tag, "MMM", 3) == 0) return "MOT";
  return nullptr;
}

int qx_file_new_normal(char* dest, int cameras, bool parking) {
  return new_file(DISK_DRIVING, "NNN", dashcam::MSG_UI_REC_NOR, dest, cameras, parking);
}
int qx_file_new_event(char* dest, int cameras, bool parking) {
  return new_file(DISK_EVENT, "EEE", dashcam::MSG_UI_REC_EVT, dest, cameras, parking);
}
int qx_file_new_motion(char* dest, int cameras, bool parking) {
  return new_file(DISK_PARKING, "MMM", dashcam::MSG_UI_REC_MOT, dest, cameras, parking);
}

std::string disk_name_normal(int cameras, bool parking) {
  char d[128];
  return qx_file_new_normal(d, cameras, parking) ? std::string(d) : std::string();
}
std::string disk_name_event(int cameras, bool parking) {
  char d[128];
  return qx_file_new_event(d, cameras, parking) ? std::string(d) : std::string();
}
std::string disk_name_motion(int cameras, bool parking) {
  char d[128];
  return qx_file_new_motion(d, cameras, parking) ? std::string(d) : std::string();
}
void disk_close_normal(const std::string& path, int discard) { qx_file_created_normal(path.c_str(), discard); }
void disk_close_event(const std::string& path) { qx_file_created_event(path.c_str()); }
void disk_close_motion(const std::string& path) { qx_file_created_motion(path.c_str()); }

int qx_file_created_normal(const char* path, int discard) {
  return close_out(path, discard, DISK_DRIVING, dashcam::MSG_UI_REC_NOR_END, "qx_file_created_normal");
}
int qx_file_created_event(const char* path) {
  return close_out(path, 0, DISK_EVENT, dashcam::MSG_UI_REC_EVT_END, "qx_file_created_event");
}
int qx_file_created_motion(const char* path) {
  return close_out(path, 0, DISK_PARKING, dashcam::MSG_UI_REC_MOT_END, "qx_file_created_motion");
}

uint64_t disk_folder_scan(int folder, const char* base, const char* name, int kind) {
  const char* tag = kind == DISK_KIND_NOR ? "NOR" : kind == DISK_KIND_MOT ? "MOT" : kind == DISK_KIND_EVT ? "EVT" : nullptr;
  if (!tag || folder < 0 || folder >= DISK_FOLDERS) return 0;
  std::string dir = std::string(base) + "/" + name;
  std::vector<std::string> names;
  if (!list_sorted(dir, &names)) return 0;
  uint64_t total = 0;
  int added = 0, i = 0;
  for (const auto& n : names) {
    ++i;
    if (n.find(tag) == std::string::npos) continue;
    if (!disk_is_recording_name(n.c_str()) || n.compare(16, 3, tag) != 0) {
      std::printf("E3 (%d) = %s\n", i, n.c_str());
      continue;
    }
    std::string p = dir + "/" + n;
    uint64_t size = 0;
    if (!regular_size(p, &size)) {
      std::printf("E1 (%d) = %s\n", i, n.c_str());
      continue;
    }
    std::lock_guard<std::mutex> lk(g_state.index_mutex);
    if (!index_add_locked(folder, p, size, added % DISK_GROUP_ENTRIES == 0)) {
      std::printf("E2 (%d) = %s\n", i, n.c_str());
      continue;
    }
    total += size;
    ++added;
  }
  return total;
}

uint64_t disk_folder_size(const char* base, const char* name, bool recordings_only) {
  std::string dir = std::string(base) + "/" + name;
  std::vector<std::string> names;
  if (!list_sorted(dir, &names)) return 0;
  uint64_t total = 0;
  for (const auto& n : names) {
    if (recordings_only && !disk_is_recording_name(n.c_str())) continue;
    struct stat st{};
    if (::lstat(host(dir + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

uint64_t disk_remove_oldest(int folder) {
  if (folder != DISK_DRIVING && folder != DISK_EVENT && folder != DISK_PARKING) return 0;
  DiskFileEntry victim{};
  {
    std::lock_guard<std::mutex> lk(g_state.index_mutex);
    DiskFolderState& f = g_state.folders[folder];
    if (f.groups.empty()) return 0;
    DiskFileGroup& g = f.groups.front();
    if (g.count == 0) {
      // An empty group that is the last one is kept: the writer may just
      // have made it for its new file.
      if (f.groups.size() > 1) f.groups.pop_front();
      return 0;
    }
    victim = g.entries[g.head];
    g.head = (g.head + 1) % DISK_GROUP_ENTRIES;
    g.count--;
    if (g.count == 0 && f.groups.size() > 1) f.groups.pop_front();
  }
  // The removal itself runs outside the mutex: a slow card must not hold up
  // the writers naming or closing their files.
  uint64_t size = 0;
  if (regular_size(victim.path, &size)) {
    if (unlink_entry(victim.path) == 0) {
      std::printf("[FILE  Removed] %s\n", victim.path);
      sync_folder(folder_of(victim.path));
    } else {
      std::printf("[FILE  Remove failed] %s: %s\n", victim.path, std::strerror(errno));
    }
  }
  return victim.size;
}

int disk_quota_enforce(int folder, int all) {
  while (over_quota(folder)) {
    if (disk_index_count(folder) == 0 && disk_index_groups(folder) <= 1) {
      // Nothing left to remove: the count is stale (files deleted elsewhere).
      lower_used(folder, UINT64_MAX);
      break;
    }
    uint64_t freed = disk_remove_oldest(folder);
    lower_used(folder, freed);
    if (!all && freed > 0) {
      sleep_ms(g_pause_ms.load());
      break;
    }
  }
  return 1;
}

uint32_t disk_quota_pass() {
  if (!g_state.initialised) return DISK_PASS_IDLE_MS;
  for (int f : {DISK_DRIVING, DISK_PARKING, DISK_EVENT}) disk_quota_enforce(f, 0);
  // The floor: whatever the quotas say, the card keeps its reserve free.
  DiskSpace sp{};
  bool short_of_space = false;
  if (disk_probe_space(g_state.base, &sp) == 0 && sp.free < DISK_RESERVE_BYTES) {
    int v = floor_victim();
    if (v >= 0) {
      lower_used(v, disk_remove_oldest(v));
      std::printf("[%s] free %llu B under the reserve: removed the oldest of %s\n", kSrc,
                  static_cast<unsigned long long>(sp.free), kFolderNames[v]);
      short_of_space = true;
    }
  }
  for (int f : {DISK_DRIVING, DISK_PARKING, DISK_EVENT})
    if (over_quota(f)) return DISK_PASS_BUSY_MS;
  return short_of_space ? DISK_PASS_BUSY_MS : DISK_PASS_IDLE_MS;
}

void disk_quota_recompute() {
  read_shares();
  compute_quotas();
}

size_t disk_index_count(int folder) {
  std::lock_guard<std::mutex> lk(g_state.index_mutex);
  size_t n = 0;
  for (const auto& g : g_state.folders[folder].groups) n += static_cast<size_t>(g.count);
  return n;
}

size_t disk_index_groups(int folder) {
  std::lock_guard<std::mutex> lk(g_state.index_mutex);
  return g_state.folders[folder].groups.size();
}

std::string disk_index_oldest(int folder) {
  std::lock_guard<std::mutex> lk(g_state.index_mutex);
  for (const auto& g : g_state.folders[folder].groups)
    if (g.count) return g.entries[g.head].path;
  return "";
}

int qx_disk_manage_init(const char* base, int cameras) {
  {
    std::lock_guard<std::mutex> lk(g_state.index_mutex);
    for (auto& f : g_state.folders) {
      f.groups.clear();
      f.used = 0;
      f.quota = 0;
    }
    std::snprintf(g_state.base, sizeof g_state.base, "%s", base ? base : kCardRoot);
    g_state.capacity = g_state.usable_free = g_state.keeping_bytes = 0;
    g_state.total = 0;
    std::memset(g_state.shares, 0, sizeof g_state.shares);
    g_state.cameras = cameras;
    g_state.initialised = false;
  }
  for (int f : {DISK_DRIVING, DISK_EVENT, DISK_PARKING, DISK_IMAGES, DISK_KEEPING})
    if (!disk_make_folder(g_state.base, kFolderNames[f])) return 0;

  DiskFolderState* fs = g_state.folders;
  fs[DISK_DRIVING].used = disk_folder_scan(DISK_DRIVING, g_state.base, "Driving", DISK_KIND_NOR);
  fs[DISK_PARKING].used = disk_folder_scan(DISK_PARKING, g_state.base, "Parking", DISK_KIND_MOT);
  fs[DISK_EVENT].used = disk_folder_scan(DISK_EVENT, g_state.base, "Event", DISK_KIND_EVT);
  // Images takes its share of the card too, though nothing of it is indexed.
  fs[DISK_IMAGES].used = disk_folder_size(g_state.base, "Images", false);

  DiskSpace sp{};
  if (disk_probe_space(g_state.base, &sp) == 0) {
    g_state.capacity = sp.capacity;
    g_state.usable_free = sp.free > DISK_RESERVE_BYTES ? sp.free - DISK_RESERVE_BYTES : 0;
  }
  g_state.keeping_bytes = disk_folder_size(g_state.base, "Keeping", true);
  g_state.total = static_cast<int64_t>(fs[DISK_DRIVING].used + fs[DISK_PARKING].used + fs[DISK_EVENT].used +
                                       fs[DISK_IMAGES].used + g_state.usable_free) -
                  static_cast<int64_t>(g_state.keeping_bytes);
  read_shares();
  compute_quotas();
  g_state.initialised = true;
  std::printf("[%s] total %lld B, quotas D %lld P %lld E %lld I %lld\n", kSrc, static_cast<long long>(g_state.total),
              static_cast<long long>(fs[DISK_DRIVING].quota), static_cast<long long>(fs[DISK_PARKING].quota),
              static_cast<long long>(fs[DISK_EVENT].quota), static_cast<long long>(fs[DISK_IMAGES].quota));
  for (int f : {DISK_DRIVING, DISK_PARKING, DISK_EVENT}) disk_quota_enforce(f, 1);
  return 1;
}

void disk_keep_recount() {
  if (!g_state.initialised) {
    std::printf("pDvrFileman = NULL\n");
    return;
  }
  uint64_t now = disk_folder_size(g_state.base, "Keeping", true);
  g_state.total = g_state.total + static_cast<int64_t>(g_state.keeping_bytes) - static_cast<int64_t>(now);
  g_state.keeping_bytes = now;
  // The new copy took card space now, so the quotas shrink now.
  compute_quotas();
}

int disk_apply_ratio_preset(int preset) {
  static const int32_t kPresets[4][5] = {
      {57, 28, 10, 1, 4}, {28, 57, 10, 1, 4}, {75, 10, 10, 1, 4}, {38, 10, 47, 1, 4}};
  SystemConfig* c = GetSystemConfig();
  if (preset >= 0 && preset <= 3) {
    c->inf_ratio = kPresets[preset][0];
    c->park_ratio = kPresets[preset][1];
    c->evt_ratio = kPresets[preset][2];
    c->jpg_ratio = kPresets[preset][3];
    c->free_ratio = kPresets[preset][4];
  }
  SaveSystemConfigToSD();
  return 1;
}

int disk_make_folder(const char* base, const char* name) {
  std::string p = base ? base : "";
  if (name && *name) p += std::string("/") + name;
  struct stat st{};
  std::string h = host(p);
  if (::lstat(h.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 1;
    // A link in a card folder's place would lead the engine's writes and
    // removals off the card: the link goes, a folder takes its place.
    if (!S_ISLNK(st.st_mode) || ::unlink(h.c_str()) != 0) {
      std::printf("[%s] %s is not a folder: not used\n", kSrc, p.c_str());
      return 0;
    }
    std::printf("[%s] %s was a link: made a folder in its place\n", kSrc, p.c_str());
  }
  return ::mkdir(h.c_str(), 0775) == 0 ? 1 : 0;
}

int disk_card_read_only() {
  FILE* m = ::setmntent(host("/proc/mounts").c_str(), "r");
  if (!m) {
    std::printf("setmntent open Error\n");
    return 0;
  }
  int ro = 0;
  while (mntent* e = ::getmntent(m)) {
    if (std::strcmp(e->mnt_dir, kCardRoot) == 0) {
      ro = ::hasmntopt(e, "ro") != nullptr ? 1 : 0;
      break;
    }
  }
  ::endmntent(m);
  return ro;
}

void DiskRecoveryAVI2RebuildIndex(const char* folder, const char* name) {
  std::string path = std::string(folder) + "/" + name;
  uint64_t size = 0;
  if (!regular_size(path, &size)) return;
  std::printf("=======================================================STAT.SIZE= %ld B\n", static_cast<long>(size));
  if (size < DISK_MIN_RECORDING_BYTES) {
    if (unlink_entry(path) != 0) {
      std::printf("[FILE  Remove failed] %s: %s\n", path.c_str(), std::strerror(errno));
      return;
    }
    sync_folder(folder);
    std::printf("[FILE  Removed] %s(%ld) KByte\n", path.c_str(), static_cast<long>(size / 1024));
    return;
  }
  const int tfd = at_folder(path, [](int dfd, const char* n) {
    return ::openat(dfd, n, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  });
  const int trc = tfd >= 0 ? ::ftruncate(tfd, static_cast<off_t>(size)) : -1;
  const int terr = errno;
  if (tfd >= 0) ::close(tfd);
  errno = terr;
  if (tfd < 0 && (terr == ELOOP || terr == ENOTDIR)) {
    // The folder or the file is a link now: what it leads to is no card file.
    std::printf("[%s] %s is behind a link: left alone\n", kSrc, path.c_str());
    return;
  }
  if (trc != 0) {
    int e = errno;
    switch (e) {
      case ENOENT: std::printf("truncate error ENOENT\n"); break;
      case EIO: std::printf("truncate error EIO\n"); break;
      case EACCES: std::printf("truncate error EACCES\n"); break;
      case EFAULT: std::printf("truncate error EFAULT\n"); break;
      case ENOTDIR: std::printf("truncate error ENOTDIR\n"); break;
      case EISDIR: std::printf("truncate error EISDIR\n"); break;
      case ETXTBSY: std::printf("truncate error ETXTBSY\n"); break;
      case EROFS: std::printf("truncate error EROFS\n"); break;
      case ENAMETOOLONG: std::printf("truncate error ENAMETOOLONG\n"); break;
      case ELOOP: std::printf("truncate error ELOOP\n"); break;
      default: std::printf("truncate error UNKNOWN(%d)\n", e); break;
    }
  }
  std::printf("=======================================================STAT.SIZE= %ld K\n", static_cast<long>(size / 1024));
  std::printf(" AVI RECOVERY INFO : %s \n", path.c_str());

  AviFile* a = AVI_scan_file(path.c_str(), 1, 1);
  if (!a) {
    // Still given its closed tag: it then counts in its folder and is
    // recycled in its turn instead of being tried at every start.
    std::printf(" AVI RECIVERY FAIL!!\n=======================================================\n");
  } else {
    auto when = [](int32_t sec, int32_t msec, const char* label) {
      time_t t = sec;
      struct tm tm{};
      gmtime_r(&t, &tm);
      std::printf(">> %s time: %04d/%02d/%02d %02d:%02d:%02d.%ld\n", label, tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(msec));
    };
    when(a->start_sec, a->start_msec, "start");
    when(a->end_sec, a->end_msec, "end  ");
    auto tag = [](const char* t) { return std::string(t, 4); };
    std::printf("strnum            : %ld\n", static_cast<long>(a->strnum));
    std::printf("width             : %ld\n", static_cast<long>(a->width));
    std::printf("height            : %ld\n", static_cast<long>(a->height));
    std::printf("fps               : %f\n", a->fps);
    std::printf("compressor        : %s\n", a->compressor);
    std::printf("video_strn        : %ld\n", static_cast<long>(a->video_strn));
    std::printf("video_start       : %ld\n", static_cast<long>(a->video_start));
    std::printf("video_frames      : %ld\n", static_cast<long>(a->video_frames));
    std::printf("video_tag         : %s\n", tag(a->video_tag).c_str());
    std::printf("video_pos         : %ld\n\n", static_cast<long>(a->video_pos));
    std::printf("ch2_width             : %ld\n", static_cast<long>(a->ch2_width));
    std::printf("ch2_height            : %ld\n", static_cast<long>(a->ch2_height));
    std::printf("ch2_fps               : %f\n", a->ch2_fps);
    std::printf("ch2_compressor        : %s\n", a->ch2_compressor);
    std::printf("ch2_video_strn        : %ld\n", static_cast<long>(a->ch2_video_strn));
    std::printf("ch2_video_start       : %ld\n", static_cast<long>(a->ch2_video_start));
    std::printf("ch2_video_frames      : %ld\n", static_cast<long>(a->ch2_video_frames));
    std::printf("ch2_video_tag         : %s\n", tag(a->ch2_video_tag).c_str());
    std::printf("ch2_video_pos         : %ld\n\n", static_cast<long>(a->ch2_video_pos));
    std::printf("a_fmt             : %ld\n", static_cast<long>(a->a_fmt));
    std::printf("a_chans           : %ld\n", static_cast<long>(a->a_chans));
    std::printf("a_rate            : %ld\n", static_cast<long>(a->a_rate));
    std::printf("a_bits            : %ld\n", static_cast<long>(a->a_bits));
    std::printf("audio_strn        : %ld\n", static_cast<long>(a->audio_strn));
    std::printf("audio_bytes       : %ld\n", static_cast<long>(a->audio_bytes));
    std::printf("audio_chunks      : %ld\n", static_cast<long>(a->audio_chunks));
    std::printf("audio_tag         : %s\n", tag(a->audio_tag).c_str());
    std::printf("audio_posc        : %ld\n", static_cast<long>(a->audio_posc));
    std::printf("audio_posb        : %ld\n\n", static_cast<long>(a->audio_posb));
    std::printf("user_strn         : %ld\n", static_cast<long>(a->user_strn));
    std::printf("user_type         : %ld\n", static_cast<long>(a->user_type));
    std::printf("user_frames       : %ld\n", static_cast<long>(a->user_frames));
    std::printf("user_tag          : %s\n", tag(a->user_tag).c_str());
    std::printf("user_pos          : %ld\n\n", static_cast<long>(a->user_pos));
    // The rates its frame headers measure, also where the device's player reads them.
    AVI_mark_measured_rates(a);
    if (AVI_close_file(a) != 0) std::printf(" AVI RECOVERY: closing failed: %s\n", AVI_strerror(AVI_last_error()));
  }

  // The closed tag on the file name; a name already taken moves on to the
  // next free second so that neither recording is lost.
  sync_file(path);
  int tp = tag_pos(path);
  const char* closed = tp >= 0 ? disk_closed_tag(path.substr(static_cast<size_t>(tp), 3).c_str()) : nullptr;
  if (!closed) return;
  std::string target;
  const char* b = base_name(path.c_str());
  struct tm tm{};
  bool stamp_ok = std::sscanf(b, "%4d%2d%2d-%2d%2d%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                              &tm.tm_min, &tm.tm_sec) == 6;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  time_t t = stamp_ok ? timegm(&tm) : 0;
  for (int i = 0; i < 3600; ++i) {
    std::string np = path;
    np.replace(static_cast<size_t>(tp), 3, closed);
    if (i > 0) {
      if (!stamp_ok) break;
      np.replace(static_cast<size_t>(tp - 16), 15, stamp_of(t + i));
    }
    if (rename_noreplace(path, np) == 0) {
      sync_folder(folder);
      std::printf("Recovery OK : %s\n", np.c_str());
      return;
    }
    if (errno != EEXIST) break;
  }
  std::printf("%s file rename faileure\n", "DiskRecoveryAVI2RebuildIndex");
}

void disk_recover_folder(const char* base, const char* folder) {
  // A folder that is a link is never walked: it becomes a folder again.
  if (!disk_make_folder(base, folder)) return;
  int ro = disk_card_read_only();
  std::string dir = std::string(base) + "/" + folder;
  std::vector<std::string> names;
  if (!list_sorted(dir, &names)) return;
  for (const auto& n : names) {
    if (ro) break;
    if (!disk_is_recording_name(n.c_str()) || !disk_closed_tag(n.c_str() + 16)) continue;
    DiskRecoveryAVI2RebuildIndex(dir.c_str(), n.c_str());
    ro = disk_card_read_only();
  }
}

int disk_recover_all() {
  for (const char* f : {"Driving", "Event", "Parking"}) disk_recover_folder(kCardRoot, f);
  return 1;
}

int disk_send_report(int32_t mailbox, int32_t code, int32_t value) {
  return send_control_value_from(mailbox, code, value, 0, kSrc, __LINE__);
}

}  // namespace fenwix
