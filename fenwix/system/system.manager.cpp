// Engine services: queue wrappers, debug print, sleeps, commands, nodes.
#include "system/system.manager.h"

#include <sys/select.h>
#include <sys/shm.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/ipc.h"
#include "board/journal.h"
#include "board/node.h"
#include "board/run.h"
#include "common/msgq.h"

namespace fenwix {
namespace {

// Gives the engine's modules a thin layer over the control queue, debug output, sleeps, outside
// programs, attribute files and shared memory. init_message_queues has to run before the queue
// wrappers, since both ids are -1 until it stores them. The code and value senders build a message
// and pass it to the plain or the waiting send, adding a log line on failure. Queue ids, level
// switches and the running flag are atomics, so threads read them without a lock.
std::atomic<int> g_control_qid{-1};
std::atomic<int> g_aux_qid{-1};
std::atomic<bool> g_levels[10];

}  // namespace

int init_message_queues() {
  int q = dashcam::msgq_open(dashcam::MSGQ_CONTROL_KEY);
  // Saved at once, because the second open may overwrite errno. The log line then matches the
  // queue it names, which is control when both fail.
  const int qe = errno;
  int a = dashcam::msgq_open(dashcam::MSGQ_AUX_KEY);
  const int e = q < 0 ? qe : errno;
  g_control_qid = q;
  g_aux_qid = a;
  if (q < 0 || a < 0) {
    std::fprintf(stderr, "[system/system.manager:%d] msgget %s queue failed: %s\n", __LINE__,
                 q < 0 ? "control" : "aux", std::strerror(e));
    return 0;
  }
  return 1;
}

int control_queue_id() { return g_control_qid; }

int send_control_message(const ControlMessage& msg) { return dashcam::msgq_send(g_control_qid, msg); }

int send_control_message_wait(const ControlMessage& msg, uint32_t wait_ms) {
  const uint64_t until = dashcam::mono_ms() + wait_ms;
  for (;;) {
    if (dashcam::msgq_send(g_control_qid, msg) == 0) return 0;
    // Only a full queue (EAGAIN) is worth another try; other errors end the wait at once. The
    // deadline is tested after a send, so a wait of 0 still makes one attempt.
    if (errno != EAGAIN || dashcam::mono_ms() >= until) return -1;
    sleep_ms(10);
  }
}

int recv_control_message(ControlMessage* msg, int32_t mailbox, bool nowait) {
  dashcam::RecvResult r = dashcam::msgq_recv(g_control_qid, mailbox, msg, nowait);
  if (r == dashcam::RecvResult::Ok) return static_cast<int>(dashcam::CONTROL_MSG_SIZE);
  if (!nowait && r != dashcam::RecvResult::Empty) sleep_ms(100);  // gone or broken queue: no spin
  return -1;
}

int recv_control_message_timeout(ControlMessage* msg, int32_t mailbox, int timeout_ms) {
  dashcam::RecvResult r = dashcam::msgq_recv_timeout(g_control_qid, mailbox, msg, timeout_ms);
  return r == dashcam::RecvResult::Ok ? static_cast<int>(dashcam::CONTROL_MSG_SIZE) : -1;
}

int drain_control_messages(int32_t mailbox) {
  dashcam::msgq_drain(g_control_qid, mailbox);
  return 1;
}

int send_control_value_from(int32_t mailbox, int32_t code, int32_t value, int32_t param, const char* src,
                            int line) {
  // The braces initialise the whole message, so fields not set below carry no leftover stack
  // bytes.
  ControlMessage m{};
  m.mailbox = mailbox;
  m.code = code;
  m.value = value;
  m.param = param;
  if (send_control_message(m) != 0) {
    std::fprintf(stderr, "%s:%d::msgsnd error : \n", src, line);
    return -1;
  }
  return 1;
}

int send_control_value_wait_from(int32_t mailbox, int32_t code, int32_t value, int32_t param, uint32_t wait_ms,
                                 const char* src, int line) {
  ControlMessage m{};
  m.mailbox = mailbox;
  m.code = code;
  m.value = value;
  m.param = param;
  if (send_control_message_wait(m, wait_ms) != 0) {
    std::fprintf(stderr, "%s:%d::msgsnd error : %s\n", src, line, std::strerror(errno));
    return -1;
  }
  return 1;
}

std::string source_tag(const char* file) {
  std::string t = file != nullptr ? file : "";
  // The last match counts, so an earlier directory of the same name does no harm; 7 is the length
  // of the searched text. "/src/fenwix/system/system.app.cpp" becomes "system/system.app".
  const size_t at = t.rfind("fenwix/");
  if (at != std::string::npos) t.erase(0, at + 7);
  const size_t dot = t.rfind('.');
  // Cuts only when no slash follows the dot, so a dot in a directory name stays.
  if (dot != std::string::npos && t.find('/', dot) == std::string::npos) t.erase(dot);
  return t;
}

int send_control_code_from(int32_t mailbox, int32_t code, const char* src, int line) {
  return send_control_value_from(mailbox, code, 0, 0, src, line);
}

int set_debug_level(const char* value, const char* level) {
  int v = std::atoi(value ? value : "0");
  // A null level becomes -1, which fits neither branch below and changes nothing, while level 0
  // sets every switch.
  int l = std::atoi(level ? level : "-1");
  if (l == 0) {
    for (auto& s : g_levels) s = (v != 0);
  } else if (l >= 1 && l <= 9) {
    g_levels[l] = (v != 0);
  }
  return 1;
}

// The range test comes first and keeps the index inside the array.
bool debug_level_on(int level) { return level >= 1 && level <= 9 && g_levels[level]; }

int dbg_printf_src(const char* file, int line, int level, const char* fmt, ...) {
  if (!debug_level_on(level)) return 0;
  int n = std::printf("[%s:%d] ", file, line);
  va_list ap;
  va_start(ap, fmt);
  n += std::vprintf(fmt, ap);
  va_end(ap);
  return n;
}

int dbg_printf(int level, const char* fmt, ...) {
  if (!debug_level_on(level)) return 0;
  va_list ap;
  va_start(ap, fmt);
  int n = std::vprintf(fmt, ap);
  va_end(ap);
  return n;
}

int sleep_ms(uint32_t ms) {
  // 1500 ms gives 1 s and 500000 us; the ull factor widens the product before it could overflow 32
  // bits. Linux select() writes the time left back into tv, so a restarted wait sleeps only the
  // remainder.
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms * 1000ull) % 1000000ull)};
  // select() is restarted by hand: a signal must not shorten a wait.
  while (select(0, nullptr, nullptr, nullptr, &tv) < 0 && errno == EINTR) {
  }
  return 0;
}

namespace {
std::atomic<int> g_alive{1};
}  // namespace
void set_system_alive(int alive) { g_alive = alive; }
int get_system_alive() { return g_alive; }

int run_system_command_status(const std::vector<std::string>& argv) {
  // The joined words are for the log only; the program gets the vector itself, so an argument with
  // spaces stays whole.
  std::printf("[system/system.manager] run: %s\n", board::join_words(argv).c_str());
  return board::run(argv);
}

int run_system_command(const std::vector<std::string>& argv) {
  (void)run_system_command_status(argv);
  return 0;
}

int read_sysfs_file(const char* path, char* buffer, size_t size) {
  // Size 0 has to be refused here, or size - 1 further down would wrap to a huge value.
  if (buffer == nullptr || size == 0) {
    std::printf("Error opening %s: %s\n", path, std::strerror(EINVAL));
    return -1;
  }
  std::string s;
  int rc = board::read_node(path, &s);
  // These codes get the "opening" message and other failures the second one; the result is -1
  // either way.
  if (rc == -ENOENT || rc == -EACCES || rc == -ENOTDIR) {
    std::printf("Error opening %s: %s\n", path, std::strerror(-rc));
    return -1;
  }
  if (rc != 0) {
    std::printf("Error writing to %s: %s\n", path, std::strerror(-rc));
    return -1;
  }
  // Longer content is cut without an error: a size of 8 keeps 7 bytes and the NUL.
  size_t n = s.size() < size - 1 ? s.size() : size - 1;
  std::memcpy(buffer, s.data(), n);
  buffer[n] = '\0';
  return 0;
}

int write_sysfs_file(const char* path, const char* text) {
  int rc = board::write_node(path, text ? text : "");
  if (rc != 0) {
    // The %m below prints errno, so the negative return code is put there first.
    errno = -rc;
    std::fprintf(stderr, "FAILED: Cannot open %s for writing: %m\n", path);
    return 0;
  }
  return 1;
}

int system_log_event(int, int) { return 1; }

void* get_shm(int32_t key, size_t size) {
  int id = shmget(board::ipc_key(key), size, board::kIpcMode);
  if (id < 0) {
    std::printf("%s:%d: shmget Error\n", "get_shm", __LINE__);
    return nullptr;
  }
  void* p = shmat(id, nullptr, 0);
  // shmat signals failure with -1 cast to a pointer, not with null, so it is turned into nullptr
  // for callers.
  if (p == reinterpret_cast<void*>(-1)) {
    std::printf("%s:%d: shmat Error\n", "get_shm", __LINE__);
    return nullptr;
  }
  return p;
}

void release_shm(void* address) {
  // Detaches this process's mapping only; the segment itself stays.
  if (address == nullptr || shmdt(address) != 0) std::fprintf(stderr, "Could not close memory segment.\n");
}

}  // namespace fenwix
