// The card's recordings: folders, file names and tags, close-out, the folder
// indexes (oldest first), quotas by storage split, recycling of the oldest
// recordings, and the start-up repair of recordings cut by a power loss.
//
// Names: "<folder>/YYYYMMDD-HHMMSS_TAG_Xn.avi". TAG is NNN/EEE/MMM while a
// file is written and NOR/EVT/MOT once it is closed; X is D (driving) or P
// (parking), n the camera count. Every decision about a file (repair, index,
// tag change) is made on its file name alone and only when the whole name has
// the strict recording form, so an unrelated file, or a folder whose path
// happens to hold the letters, is never touched. Files are removed and
// renamed with the system calls, never through a shell, and a rename never
// replaces an existing recording.
//
// Space: each of Driving, Event, Parking and Images has a quota (its share of
// the card); the oldest closed recordings of Driving, Event and Parking are
// removed while their folder is over quota, and whenever the card's free
// space falls under the reserve. Images and Keeping are never removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

namespace fenwix {

enum DiskFolderId : int {
  DISK_DRIVING = 0,
  DISK_EVENT = 1,
  DISK_PARKING = 2,
  DISK_KEEPING = 3,
  DISK_IMAGES = 4,
  DISK_FOLDERS = 5,
};

// Tag kinds of the start-up scan.
enum DiskTagKind : int { DISK_KIND_NOR = 1, DISK_KIND_MOT = 2, DISK_KIND_EVT = 3, DISK_KIND_IMAGES = 4 };

constexpr int DISK_GROUP_ENTRIES = 20;
constexpr size_t DISK_PATH_MAX = 127;                 // longest indexed path
constexpr uint64_t DISK_RESERVE_BYTES = 209715200;    // 200 MiB kept free
constexpr uint64_t DISK_MIN_RECORDING_BYTES = 102400; // shorter files are removed
constexpr uint32_t DISK_PASS_BUSY_MS = 10;
constexpr uint32_t DISK_PASS_IDLE_MS = 500;

const char* disk_folder_name(int folder);  // "Driving", ...

struct DiskFileEntry {
  char path[DISK_PATH_MAX + 1];
  uint64_t size;
};

// A block of 20 entries used as a ring: entries [head, head + count) in the
// order they were added, the rest free.
struct DiskFileGroup {
  char folder[DISK_PATH_MAX + 1];
  DiskFileEntry entries[DISK_GROUP_ENTRIES];
  int head;
  int count;
};

struct DiskFolderState {
  std::list<DiskFileGroup> groups;  // oldest group first
  uint64_t used;                    // bytes of the indexed recordings
  int64_t quota;
};

// The one disk state. It exists from program start (so its index mutex
// always exists); qx_disk_manage_init fills it.
struct DiskState {
  DiskFolderState folders[DISK_FOLDERS];
  char base[128];
  uint64_t capacity;
  uint64_t usable_free;
  int64_t total;
  uint64_t keeping_bytes;
  int32_t shares[DISK_FOLDERS];
  std::mutex index_mutex;
  int cameras;
  bool initialised;
};
DiskState* disk_state();

// ---- the card's space, injectable for tests (fixture cards) ----
struct DiskSpace {
  uint64_t capacity;
  uint64_t free;  // bytes available to the engine
};
using DiskSpaceProbe = int (*)(const char* logical_base, DiskSpace* out);
// nullptr restores the statfs probe.
void disk_set_space_probe(DiskSpaceProbe probe);
int disk_probe_space(const char* logical_base, DiskSpace* out);
// The pause after a run-time removal (5000 ms; tests shorten it).
void disk_set_removal_pause_ms(uint32_t ms);

// ---- names ----
// True for the strict recording form "YYYYMMDD-HHMMSS_TAG_Xn.ext" (letters
// in any case), judged on the file name only.
bool disk_is_recording_name(const char* file_name);
// The closed tag for an open one ("NNN" -> "NOR"), else nullptr.
const char* disk_closed_tag(const char* tag);

// Names a new file into dest (at least 128 bytes), makes sure the folder's
// index has room and reports MSG_UI_REC_NOR/EVT/MOT. A name that is taken
// (open or closed, clock moved back or the same second) moves on to the next
// free second. Returns 1, or 0 with dest untouched.
// cameras: the number of cameras whose streams the file holds, for the digit
// of the name; 0 takes it from the rear camera's presence node. parking: the
// system is in parking mode (the letter P; a Parking file is always P).
int qx_file_new_normal(char* dest, int cameras = 0, bool parking = false);
int qx_file_new_event(char* dest, int cameras = 0, bool parking = false);
int qx_file_new_motion(char* dest, int cameras = 0, bool parking = false);

// The same for the AVI writers: the new logical path, "" when none.
std::string disk_name_normal(int cameras, bool parking);
std::string disk_name_event(int cameras, bool parking);
std::string disk_name_motion(int cameras, bool parking);

// Close-out of a file the writer has closed: removal when under 102,400
// bytes (or discard 1), else the closed tag, the index and the end report.
// DISK_CLOSE_UNINDEXED: the file's index did not reach the card; a file
// long enough keeps its open tag, so the start-up repair mends it.
// Returns 1 when an end report was sent, 0 otherwise.
constexpr int DISK_CLOSE_UNINDEXED = 2;
int qx_file_created_normal(const char* path, int discard);
int qx_file_created_event(const char* path);
int qx_file_created_motion(const char* path);
void disk_close_normal(const std::string& path, int discard);
void disk_close_event(const std::string& path);
void disk_close_motion(const std::string& path);

// ---- indexes and quotas ----
uint64_t disk_folder_scan(int folder, const char* base, const char* name, int kind);
// Bytes of the folder's regular files; with `recordings_only` just those with
// the recording form.
uint64_t disk_folder_size(const char* base, const char* name, bool recordings_only);
uint64_t disk_remove_oldest(int folder);
int disk_quota_enforce(int folder, int all);
uint32_t disk_quota_pass();
void disk_quota_recompute();
// Recorded files of a folder's index, oldest first (for tests and tools).
size_t disk_index_count(int folder);
size_t disk_index_groups(int folder);
std::string disk_index_oldest(int folder);

// The disk manager's start: folders, scans, space, quotas, first recycling.
int qx_disk_manage_init(const char* base, int cameras);
// Keeping measured again; the total and the quotas follow at once.
void disk_keep_recount();
// Storage-split preset 0..3 into SystemConfig; config.dat written always.
int disk_apply_ratio_preset(int preset);

// ---- folders and start-up repair ----
int disk_make_folder(const char* base, const char* name);
int disk_card_read_only();
void DiskRecoveryAVI2RebuildIndex(const char* folder, const char* name);
void disk_recover_folder(const char* base, const char* folder);
// The start-up step: Driving, Event and Parking of /mnt/SD0. Returns 1.
int disk_recover_all();

int disk_send_report(int32_t mailbox, int32_t code, int32_t value);

}  // namespace fenwix
