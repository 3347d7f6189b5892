// The encoder data queue: the encoder's mapped output ring (every encoded
// frame and sound block as an FSH + payload entry) and up to ten readers
// (pop clients), each with its own position, channel filter, key-frame wait
// and pre-event rewind; plus the RTSP copy ring in shared memory 1234.
//
// Ring layout (data area of D bytes, then the control block, then 10,000
// index slots of 20 bytes):
//   D+0 write offset, D+4 push index, D+12 valid end (oldest intact slot),
//   D+16 data end, D+20 loop (1/2, toggles when the push index wraps),
//   D+32+20*i slot i = {loop (0 = never written), offset, length}.
// A reader may take slot n when slot n's loop equals the current loop and n
// is below the push index, or its loop differs and n is above the push index.
//
// Entries are copied out of the ring into the caller's buffer and checked
// again after the copy, so a writer that laps a reader never hands it a torn
// entry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "encoder/fsh.h"
#include "hal/orchard/hal_encoder.h"

namespace fenwix {

constexpr uint32_t DQ_SLOTS = 10000;
constexpr uint32_t DQ_DATA_SIZE = ENC_RING_DATA_SIZE;
constexpr uint32_t DQ_MAP_SIZE = ENC_RING_MAP_SIZE;
constexpr int DQ_MAX_CLIENTS = 10;
// The largest entry a client buffer must hold: the header and a payload the
// 19-bit vl field can describe.
constexpr uint32_t DQ_MAX_ENTRY = FSH_SIZE + FSH_MAX_VL;

constexpr int32_t RTSP_SHM_SIZE = 21171544;
constexpr uint32_t RTSP_DATA_SIZE = 0x1400000;
constexpr uint32_t RTSP_DATA_START = 0x500000;
constexpr uint32_t RTSP_DATA_END = 0x1300000;

struct RingControl {
  uint32_t wr;
  uint32_t push_id;
  uint32_t unused0;
  uint32_t valid_end;
  uint32_t data_end;
  uint32_t loop;
  uint32_t unused1[2];
};
struct RingSlot {
  uint32_t loop;
  uint32_t offset;
  uint32_t length;
  uint32_t unused[2];
};
static_assert(sizeof(RingControl) == 32 && sizeof(RingSlot) == 20, "ring layout");

// A view of one ring; every field is read as a plain word (the writer runs
// concurrently and takes no lock).
struct RingView {
  uint8_t* base = nullptr;
  uint32_t data_size = 0;  // D

  volatile RingControl* ctl() const { return reinterpret_cast<volatile RingControl*>(base + data_size); }
  volatile RingSlot* slot(uint32_t i) const {
    return reinterpret_cast<volatile RingSlot*>(base + data_size + 32 + 20 * i);
  }
  // Bytes a ring with a data area of `d` bytes takes in all.
  static constexpr size_t total(uint32_t d) { return size_t(d) + 32 + 20 * size_t(DQ_SLOTS); }
};

// Ring rules as the readers apply them.
bool ring_slot_available(const RingView& r, uint32_t n);
// Slot n lies between the valid end and the push index: its entry is intact.
bool ring_slot_intact(const RingView& r, uint32_t n);
// Intact entries: push index - valid end (+10,000 when the valid-end slot is
// of the other loop).
uint32_t ring_intact(const RingView& r);

// Who reads through a client: the continuous writer's reader reports usage
// and receives marker entries; the event writer's reader rewinds by time.
enum class PopRole : uint8_t { Continuous = 0, Event = 1, Network = 2 };

// What the frame-rate check and the rewind need to know of the system,
// supplied by the engine (its configuration and system mode).
constexpr uint32_t DQ_MODE_NORMAL = 0;
constexpr uint32_t DQ_MODE_PARKING = 1;
constexpr uint32_t DQ_MODE_OTHER = 2;  // neither: no entry is refused
struct DataQueueRates {
  uint32_t system_mode = DQ_MODE_NORMAL;
  uint32_t cameras = 1;          // MAX_CAMERA_CHANNEL
  // Record.nFPS and the parking frame rate per encoder channel (0, 1 the
  // cameras, 2, 3 their sub-streams).
  uint16_t fps[4] = {30, 30, 30, 30};
  uint16_t park_fps[4] = {30, 30, 30, 30};
  bool audio = false;            // audio capture set up
  uint32_t sample_rate = 22050, bits = 16, period_bytes = 2048;
  bool pre_event_rec = true;     // RecMan.bPreEventRec (logged only)
  bool recorder_running = true;  // the elapsed-time thread counts only then
};
using DataQueueRateSource = DataQueueRates (*)();
// nullptr restores the default (one 30 fps camera, driving, no sound).
void data_queue_set_rate_source(DataQueueRateSource fn);

// Maps the encoder ring of `enc_fd` (through the device layer), starts the
// elapsed-time thread; record mode 1 also starts the RTSP copy. 1 or 0.
uint32_t init_data_queue(uint32_t record_mode, int enc_fd, uint32_t pre_event_sec);
// The same on a ring the caller provides (tests, tools): no mapping.
uint32_t init_data_queue_on(uint8_t* ring_base, uint32_t data_size, uint32_t record_mode, int enc_fd,
                            uint32_t pre_event_sec);
// Stops the elapsed-time thread and the RTSP server, unmaps, forgets the
// queue (orderly end and tests).
void deinit_data_queue();

// Client id 0..9, or -1 (no queue or all ten taken).
int32_t data_queue_pop_create(uint32_t channel_mask, PopRole role);
// 1; the record is marked closed and reused by a later create.
int data_queue_pop_close(int32_t id);
// Copies the next entry for the client into buf (at least DQ_MAX_ENTRY
// bytes, or the entry is refused) and returns its length, header included;
// 0 when nothing was delivered within 101 attempts (the caller looks at its
// own state and calls again).
uint32_t data_queue_pop(int32_t id, uint8_t* buf, uint32_t buf_size);
// Marks the client for a rewind at its next pop: one second of entries, or
// for the event role the pre-event span before now. 1, or 0 without client.
int data_queue_pop_reset(int32_t id);
// The event rewind: the next pop starts at the latest front key frame at
// least pre-event seconds before `trigger_ms` (board wall clock, ms since
// 1970; the FSH capture time), never before the last mode change, as far as
// the intact entries reach. 1, or 0 without client.
int data_queue_pop_reset_at(int32_t id, int64_t trigger_ms);
// Whole seconds since the last driving/parking change (at most 50).
uint32_t __after_changemode_get_elapse_time();
// Last usage percentage of the continuous client.
uint32_t data_queue_usage();
uint16_t data_queue_pop_index(int32_t id);
// Wakes every thread waiting for encoder output (stop, shutdown).
void data_queue_wake_all();

// Statistics line (every 300th call) and the queue dump.
void data_queue_stat(int32_t id, const char* label);
void data_queue_info();

struct DqTimestamp {
  uint32_t sec;
  int32_t usec;
};
// Copies one frame with a fresh FSH into the RTSP ring. 1, or 0 (no payload,
// no RTSP queue, or an entry longer than the 1 MiB behind data end).
int data_queue_push_rtsp(const uint8_t* payload, uint32_t length, uint8_t ch, uint8_t codectype, uint8_t vop,
                         uint8_t res, uint8_t fps, DqTimestamp ts);
// No HLS queue exists: always 0.
int data_queue_push_hls(const uint8_t* payload, uint32_t length, uint8_t ch, uint8_t codectype, uint8_t vop,
                        uint8_t res, uint8_t fps, DqTimestamp ts);
// The RTSP ring (tests; nullptr base without one).
RingView data_queue_rtsp_ring();

}  // namespace fenwix
