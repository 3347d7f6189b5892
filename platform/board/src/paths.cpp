// Board root and path mapping.
#include "board/paths.h"

#include <limits.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace board {
namespace {

// Resolves "." and ".." in an absolute logical path the way a chroot does:
// ".." at the top stays at the top, so no logical path (a file name taken
// from a message, say) reaches outside the board root.
std::string climb_clamped(std::string_view logical) {
  if (logical.find("/.") == std::string_view::npos) return std::string(logical);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < logical.size()) {
    while (i < logical.size() && logical[i] == '/') ++i;
    size_t j = logical.find('/', i);
    if (j == std::string_view::npos) j = logical.size();
    std::string_view part = logical.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j;
  }
  std::string out;
  for (auto part : parts) {
    out.push_back('/');
    out.append(part);
  }
  if (out.empty() || logical.back() == '/') out.push_back('/');
  return out;
}

bool valid_root(const char* r) {
  if (r == nullptr || r[0] == '\0') return false;
  // Resolving is a few system calls; path() asks on every call, so the
  // verdict for the last value seen is kept.
  thread_local std::string seen;
  thread_local bool seen_ok = false;
  if (!seen.empty() && seen == r) return seen_ok;
  seen = r;
  seen_ok = !names_host_root(r);
  return seen_ok;
}

}  // namespace

bool names_host_root(std::string_view dir) {
  // "//", "/.", "/tmp/.." and a link to / all name this machine's root.
  const std::string d(dir);
  char buf[PATH_MAX];
  if (::realpath(d.c_str(), buf) != nullptr) return std::string_view(buf) == "/";
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(d, ec);
  if (ec) p = d;
  std::string n = p.lexically_normal().string();
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  return n == "/" || n.empty();
}

const std::string& root() {
  // Read once per call site cost is small; tests change BOARD_ROOT between
  // boards, so it is not cached.
  thread_local std::string value;
#ifdef BOARD_SIM
  const char* r = std::getenv("BOARD_ROOT");
  value = valid_root(r) ? std::string(r) : std::string();
  while (value.size() > 1 && value.back() == '/') value.pop_back();
#else
  value.clear();
#endif
  return value;
}

bool check_root(const char* program) {
#ifdef BOARD_SIM
  const char* r = std::getenv("BOARD_ROOT");
  if (!valid_root(r)) {
    std::fprintf(stderr,
                 "%s: BOARD_ROOT is %s; this build runs on the simulated board only and needs "
                 "BOARD_ROOT set to a board directory (see boardsim layout)\n",
                 program, r == nullptr ? "unset" : (r[0] == '\0' ? "empty" : "this machine's /"));
    return false;
  }
  struct stat st {};
  if (::stat(r, &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "%s: BOARD_ROOT %s is not a directory; lay out a board first (boardsim layout %s)\n",
                 program, r, r);
    return false;
  }
#else
  (void)program;
#endif
  return true;
}

std::string path(std::string_view logical) {
  if (logical.empty() || logical.front() != '/') return std::string(logical);
#ifdef BOARD_SIM
  const std::string& r = root();
  if (r.empty()) {
    std::fprintf(stderr, "board: no BOARD_ROOT for %.*s; refusing to touch this machine\n",
                 static_cast<int>(logical.size()), logical.data());
    std::abort();
  }
  std::string out = r;
  out.append(climb_clamped(logical));
  return out;
#else
  return std::string(logical);
#endif
}

std::string logical(std::string_view mapped) {
  const std::string& r = root();
  if (!r.empty() && mapped.substr(0, r.size()) == r &&
      (mapped.size() == r.size() || mapped[r.size()] == '/'))
    return std::string(mapped.substr(r.size()));
  return std::string(mapped);
}

}  // namespace board
