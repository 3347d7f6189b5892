// Debug allocator with guard words, a tracking table and a leak report.
#include "nca_malloc.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace fenwix {
namespace {

// The payload starts 16 bytes into the block so it is aligned for any type
// on a 64-bit host; the magic word is the last 4 bytes of that header.
constexpr size_t kHeader = 16;
constexpr size_t kFooter = sizeof(uintptr_t);

struct Record {
  uint32_t seq;
  size_t size;  // rounded
  std::string file;
  int line;
  bool held;  // a module's or thread's record, kept until exit by design
};

struct State {
  std::mutex mu;
  std::unordered_map<void*, Record> live;
  std::atomic<uint32_t> alloc_try{0}, alloc_ok{0}, free_try{0}, free_ok{0}, errors{0};
  std::once_flag report_once;
};

State& st() {
  static State* s = new State;  // outlives every static destructor
  return *s;
}

void report_at_exit() {
  std::fputs(nca_malloc_report().c_str(), stdout);
  std::fflush(stdout);  // quick_exit flushes nothing
}

uint32_t read_u32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uintptr_t read_uptr(const unsigned char* p) {
  uintptr_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

namespace {
void* allocate(size_t size, const char* file, int line, bool held);
}

void* nca_malloc_alloc(size_t size, const char* file, int line) { return allocate(size, file, line, false); }
void* nca_malloc_alloc_held(size_t size, const char* file, int line) { return allocate(size, file, line, true); }

namespace {
void* allocate(size_t size, const char* file, int line, bool held) {
  State& s = st();
  // Either way out prints it: exit, or the engine's power-off (quick_exit).
  std::call_once(s.report_once, [] {
    std::atexit(report_at_exit);
    std::at_quick_exit(report_at_exit);
  });
  s.alloc_try++;
  const size_t r = (size + 3) & ~static_cast<size_t>(3);
  void* block = std::aligned_alloc(16, (kHeader + r + kFooter + 15) & ~static_cast<size_t>(15));
  if (block == nullptr) {
    std::printf("[%s:%d]memory allocation is fail : %d\n", file, line, static_cast<int>(r + kHeader + kFooter));
    std::fflush(stdout);
    std::abort();
  }
  auto* base = static_cast<unsigned char*>(block);
  unsigned char* payload = base + kHeader;
  const uint32_t magic = NCA_MALLOC_MAGIC;
  std::memset(base, 0, kHeader);
  std::memcpy(payload - 4, &magic, 4);
  const uintptr_t footer = reinterpret_cast<uintptr_t>(payload - 4);
  std::memcpy(payload + r, &footer, sizeof footer);
  std::memset(payload, 0, r);
  {
    std::lock_guard<std::mutex> lk(s.mu);
    s.live.emplace(payload, Record{s.alloc_ok.fetch_add(1), r, file ? file : "?", line, held});
  }
  return payload;
}
}  // namespace

void nca_malloc_free(void* p, const char* file, int line) {
  State& s = st();
  s.free_try++;
  bool found = false;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    // Only a block we handed out is ever read: a foreign or freed pointer is
    // rejected by the table before its guard words are touched.
    auto it = s.live.find(p);
    if (it != s.live.end()) {
      auto* payload = static_cast<unsigned char*>(p);
      const uint32_t head = read_u32(payload - 4);
      const uintptr_t foot = read_uptr(payload + it->second.size);
      if (head != NCA_MALLOC_MAGIC) {
        std::printf("Error. Invalid malloc header value = %x\n", head);
      } else if (foot != reinterpret_cast<uintptr_t>(payload - 4)) {
        std::printf("ERROR. Not equal with allocated pointer and footer pointer value.\n");
        std::printf("(unsigned int)(ptr-sizeof(header)) =%x, *(unsigned int *)((unsigned char *)ptr + item->size )=%x\n",
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(payload - 4)), static_cast<unsigned>(foot));
      } else {
        s.live.erase(it);
        found = true;
      }
    }
  }
  if (found) {
    std::free(static_cast<unsigned char*>(p) - kHeader);
    s.free_ok++;
    return;
  }
  std::printf("FREE -> [%s:%d] %p is not valid pointer : (SIGSEG)\n", file, line, p);
  s.errors++;
}

NcaMallocStats nca_malloc_stats() {
  State& s = st();
  std::lock_guard<std::mutex> lk(s.mu);
  size_t held = 0;
  for (const auto& [p, rec] : s.live) held += rec.held ? 1 : 0;
  return NcaMallocStats{s.alloc_try, s.alloc_ok, s.free_try, s.free_ok, s.errors, s.live.size(), held};
}

std::string nca_malloc_report() {
  State& s = st();
  std::string out;
  if (s.alloc_try == 0) return out;
  char line[512];
  std::vector<std::pair<void*, Record>> rows;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    rows.assign(s.live.begin(), s.live.end());
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.seq > b.second.seq; });
  std::vector<std::pair<void*, Record>> held;
  auto split = std::stable_partition(rows.begin(), rows.end(), [](const auto& r) { return !r.second.held; });
  held.assign(split, rows.end());
  rows.erase(split, rows.end());
  if (!rows.empty()) {
    std::snprintf(line, sizeof line, "MALLOC : %d allocation is not freed...\n", static_cast<int>(rows.size()));
    out += line;
    out += "\n==========  MALLOC MEMORY LEAKS  ==========\n";
    for (const auto& [p, rec] : rows) {
      std::snprintf(line, sizeof line, "NCA_MALLOC : Unfreed %p(%5d Bytes) allocated at %s:%d\n", p,
                    static_cast<int>(rec.size), rec.file.c_str(), rec.line);
      out += line;
      s.errors++;
    }
    out += "===========================================\n";
  }
  if (!held.empty()) {
    // Module and thread records live until the process ends by design (the
    // threads that use them still run at exit): listed, not counted.
    std::snprintf(line, sizeof line,
                  "MALLOC : %d module record(s) held until exit by design (not leaks, not counted)\n",
                  static_cast<int>(held.size()));
    out += line;
    for (const auto& [p, rec] : held) {
      std::snprintf(line, sizeof line, "NCA_MALLOC : Held    %p(%5d Bytes) allocated at %s:%d\n", p,
                    static_cast<int>(rec.size), rec.file.c_str(), rec.line);
      out += line;
    }
  }
  out += "\n=========== MALLOC  STATISTICS ===========\n";
  std::snprintf(line, sizeof line, " Allocation : [%5d Success / %5d Try]\n", static_cast<int>(s.alloc_ok.load()),
                static_cast<int>(s.alloc_try.load()));
  out += line;
  std::snprintf(line, sizeof line, " Free       : [%5d Success / %5d Try]\n", static_cast<int>(s.free_ok.load()),
                static_cast<int>(s.free_try.load()));
  out += line;
  std::snprintf(line, sizeof line, " Errors     : [              %5d Times]\n", static_cast<int>(s.errors.load()));
  out += line;
  out += "==========================================\n";
  return out;
}

}  // namespace fenwix
