// The debug allocator for fenwix's long-lived module state: every block is
// tagged with the caller's file and line, guarded by a header and a footer,
// tracked, and listed at process end when it was never freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fenwix {

constexpr uint32_t NCA_MALLOC_MAGIC = 0xCAFEBABE;

// Zero-filled payload of `size` rounded up to 4, 16-byte aligned; the magic
// word sits right before it and the block's address right after it.
void* nca_malloc_alloc(size_t size, const char* file, int line);
// Releases a block nca_malloc_alloc returned. A pointer it does not know, or
// a block whose guards were overwritten, is reported, counted and left alone.
void nca_malloc_free(void* payload, const char* file, int line);

// Allocates a module's or a thread's record that lives until the process
// ends by design: the leak report lists it apart, as held, and does not
// count it as a leak. It may still be freed (a test's teardown).
void* nca_malloc_alloc_held(size_t size, const char* file, int line);

struct NcaMallocStats {
  uint32_t alloc_try, alloc_ok, free_try, free_ok, errors;
  size_t live_blocks;
  size_t held_blocks;  // of live_blocks, those held until exit by design
};
NcaMallocStats nca_malloc_stats();

// The leak report (printed once at exit or quick_exit when anything was
// allocated). It lists and counts, as errors, the blocks still live that were
// not held until exit by design; the held ones are listed apart and not
// counted. It frees nothing: other threads may still be running. Returns the
// text it printed.
std::string nca_malloc_report();

}  // namespace fenwix

#define NCA_MALLOC(size) ::fenwix::nca_malloc_alloc((size), __FILE__, __LINE__)
#define NCA_MALLOC_HELD(size) ::fenwix::nca_malloc_alloc_held((size), __FILE__, __LINE__)
#define NCA_FREE(ptr) ::fenwix::nca_malloc_free((ptr), __FILE__, __LINE__)
