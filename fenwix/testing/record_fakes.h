// Test doubles for the record manager's writers and data queue, shared by
// the record and event tests (header only: never linked into fenwix).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "board/clock.h"
#include "common/tick.h"
#include "record/record.manager.h"
#include "system/system.manager.h"

namespace fenwix::testing {

// Writers that log what the manager asked of them.
struct FakeWriters {
  // Guards the call log, the channel list and both open flags, since the callbacks may run on
  // another thread than the test's. It is not recursive: a callback that already holds it must
  // push to the log directly, because note() would lock it again.
  std::mutex mu;
  std::vector<std::string> calls;  // "open", "close", "open_event:K", "close_event"
  std::vector<int> written_channels;
  // The two counters are atomic so that a test can poll them without the mutex; the event write
  // callback never takes it.
  std::atomic<int> writes{0};
  std::atomic<int> event_writes{0};
  bool event_open = false;
  bool normal_open = false;

  // The callbacks capture nothing and reach their state through this single instance. It outlives
  // each test, so counts and open flags carry over until reset() is called.
  static FakeWriters& get() {
    static FakeWriters w;
    return w;
  }
  void reset() {
    std::lock_guard<std::mutex> g(mu);
    calls.clear();
    written_channels.clear();
    writes = 0;
    event_writes = 0;
    event_open = false;
    normal_open = false;
  }
  void note(const std::string& s) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(s);
  }
  // Returns a copy, so the caller can compare it while callbacks go on logging.
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> g(mu);
    return calls;
  }
  // Matches whole strings: "open" does not count "open_event:2", and an event has to be asked for
  // with its kind.
  size_t count(const std::string& s) {
    std::lock_guard<std::mutex> g(mu);
    size_t n = 0;
    for (auto& c : calls) n += (c == s);
    return n;
  }
  static RecordWriterOps ops() {
    RecordWriterOps o;
    // Like the writers, open and close log only when they change something.
    o.open = [] {
      auto& w = get();
      std::lock_guard<std::mutex> g(w.mu);
      if (w.normal_open) return;
      w.normal_open = true;
      w.calls.push_back("open");
    };
    o.close = [] {
      auto& w = get();
      std::lock_guard<std::mutex> g(w.mu);
      if (!w.normal_open) return;
      w.normal_open = false;
      w.calls.push_back("close");
    };
    o.write = [](const uint8_t* fsh, const uint8_t*) {
      auto& w = get();
      std::lock_guard<std::mutex> g(w.mu);
      // Only the channel is kept from the header; the payload is ignored. The order of this list
      // is the order of the writes.
      w.written_channels.push_back(FSH::from(fsh).ch());
      ++w.writes;
      return 1;
    };
    o.open_event = [](uint32_t kind) {
      auto& w = get();
      std::lock_guard<std::mutex> g(w.mu);
      // A second kind asked for while an event is open leaves no trace: kinds 2 then 3 without a
      // close between them log just "open_event:2".
      if (w.event_open) return;
      w.event_open = true;
      w.calls.push_back("open_event:" + std::to_string(kind));
    };
    o.close_event = [] {
      auto& w = get();
      std::lock_guard<std::mutex> g(w.mu);
      if (!w.event_open) return;  // as the writer: a second close does nothing
      w.event_open = false;
      w.calls.push_back("close_event");
    };
    o.write_event = [](const uint8_t*, const uint8_t*) {
      ++get().event_writes;
      return 1;
    };
    return o;
  }
};

// Builds a 72-byte header.
inline void make_fsh(uint8_t* f, int ch, uint32_t vl, uint32_t al, int vop, uint32_t sec, uint32_t msec,
                     uint32_t start = FSH_START_CODE) {
  // Bytes that are not set below stay zero, whatever the buffer held before. The caller must
  // supply at least FSH_SIZE bytes.
  std::memset(f, 0, FSH_SIZE);
  // Multi-byte fields go in lowest byte first, independent of the host's byte order.
  for (int i = 0; i < 4; ++i) f[i] = static_cast<uint8_t>(start >> (8 * i));
  f[8] = static_cast<uint8_t>(ch & 0xF);
  f[12] = static_cast<uint8_t>(sec);
  f[13] = static_cast<uint8_t>(sec >> 8);
  f[14] = static_cast<uint8_t>(sec >> 16);
  f[15] = static_cast<uint8_t>(sec >> 24);
  f[20] = static_cast<uint8_t>(vl);
  f[21] = static_cast<uint8_t>(vl >> 8);
  // Byte 22 is shared: its low 3 bits hold bits 16 to 18 of vl, its high 5 bits the low 5 bits of
  // al. With vl 70000 and al 100 it becomes 1 | (4 << 3) = 33, and byte 23 gets 100 >> 5 = 3. So
  // vl has room for 19 bits and al for 13; higher bits are dropped.
  f[22] = static_cast<uint8_t>(((vl >> 16) & 7) | ((al & 31) << 3));
  f[23] = static_cast<uint8_t>(al >> 5);
  f[26] = static_cast<uint8_t>(msec);
  f[27] = static_cast<uint8_t>(msec >> 8);
  f[28] = static_cast<uint8_t>(vop & 3);
}

// A data queue of ten clients. Live mode: every client gets a front frame
// stamped with the board clock at most every 33 ms. Scripted mode: the
// given headers, in order, to whichever client pops.
struct FakeQueue {
  std::mutex mu;
  bool open[10] = {};
  uint64_t last_ms[10] = {};
  uint8_t entry[10][FSH_SIZE + 16] = {};
  std::deque<std::vector<uint8_t>> script;
  std::vector<uint8_t> current;
  // Silences live mode only: scripted entries are still handed out, as pop looks at the script
  // first.
  std::atomic<bool> stopped{false};
  std::atomic<int> creates{0}, closes{0}, resets{0}, bad_pops{0};
  // One mask per successful create, in order of creation, not indexed by client id.
  std::vector<uint32_t> masks;
  std::atomic<int64_t> last_reset_ms{0};

  static FakeQueue& get() {
    static FakeQueue q;
    return q;
  }
  void reset() {
    std::lock_guard<std::mutex> g(mu);
    for (auto& o : open) o = false;
    for (auto& l : last_ms) l = 0;
    script.clear();
    masks.clear();
    stopped = false;
    creates = closes = resets = bad_pops = 0;
  }
  // The entry is stamped when it is pushed, not when it is popped, with whole seconds and 0 ms.
  // Sixteen zero bytes follow the header as payload, whatever vl and al say.
  void push_script(int ch, uint32_t vl, uint32_t al, int vop, uint32_t start = FSH_START_CODE) {
    std::vector<uint8_t> e(FSH_SIZE + 16, 0);
    make_fsh(e.data(), ch, vl, al, vop, static_cast<uint32_t>(board::wall_time()), 0, start);
    std::lock_guard<std::mutex> g(mu);
    script.push_back(std::move(e));
  }
  static RecordEnvironment platform() {
    RecordEnvironment p;
    p.pop_create = [](uint32_t mask, int) {
      auto& q = get();
      std::lock_guard<std::mutex> g(q.mu);
      // The lowest free slot becomes the client id, so a closed id is handed out again. With all
      // ten open, create returns -1 and counts nothing.
      for (int i = 0; i < 10; ++i)
        if (!q.open[i]) {
          q.open[i] = true;
          q.masks.push_back(mask);
          ++q.creates;
          return i;
        }
      return -1;
    };
    p.pop_close = [](int id) {
      auto& q = get();
      std::lock_guard<std::mutex> g(q.mu);
      if (id >= 0 && id < 10) q.open[id] = false;
      ++q.closes;
      return 1;
    };
    p.pop_reset = [](int) {
      ++get().resets;
      return 1;
    };
    p.pop_reset_at = [](int, int64_t ms) {
      ++get().resets;
      get().last_reset_ms = ms;
      return 1;
    };
    p.pop = [](int id, uint8_t* buf, uint32_t size) -> uint32_t {
      auto& q = get();
      std::lock_guard<std::mutex> g(q.mu);
      // A pop with an id out of range or not open is counted, so a test can detect use of a client
      // after its close.
      if (id < 0 || id >= 10 || !q.open[id]) {
        ++q.bad_pops;
        return 0;
      }
      // The script is shared and unpaced: each entry goes to one client only, and live frames
      // resume once it is empty.
      if (!q.script.empty()) {
        q.current = std::move(q.script.front());
        q.script.pop_front();
        if (q.current.size() > size) return 0;
        std::memcpy(buf, q.current.data(), q.current.size());
        return static_cast<uint32_t>(q.current.size());
      }
      if (q.stopped) return 0;
      const uint64_t now = dashcam::mono_ms();
      // Paced per client: after a frame at 1000 ms, a pop at 1020 returns 0 and one at 1033 gets
      // the next frame. One client's pops do not delay another's.
      if (now - q.last_ms[id] < 33) return 0;
      q.last_ms[id] = now;
      const timespec ts = board::wall_now();
      // A live frame is on channel 0 with vl 16, which matches the 16 bytes after the header.
      make_fsh(q.entry[id], 0, 16, 0, 1, static_cast<uint32_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec / 1000000));
      std::memcpy(buf, q.entry[id], FSH_SIZE + 16);
      return FSH_SIZE + 16;
    };
    return p;
  }
};

// Reads the next report of a mailbox, or -1 after timeout_ms.
inline int32_t next_code(int32_t mailbox, int timeout_ms) {
  ControlMessage m{};
  if (recv_control_message_timeout(&m, mailbox, timeout_ms) < 0) return -1;
  return m.code;
}

// Waits until pred() holds, at most timeout_ms.
template <typename Pred>
bool wait_for(Pred pred, int timeout_ms) {
  // The deadline uses the monotonic clock, so setting the board's time does not move it. The
  // condition is tested before the deadline, hence at least once even with a timeout of 0.
  const uint64_t until = dashcam::mono_ms() + static_cast<uint64_t>(timeout_ms);
  while (!pred()) {
    if (dashcam::mono_ms() >= until) return false;
    sleep_ms(10);
  }
  return true;
}

}  // namespace fenwix::testing
