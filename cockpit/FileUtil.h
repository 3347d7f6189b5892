// Whole-file reads and power-cut-safe writes of small records on board paths.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace cockpit {

// Writes `n` bytes as the new content of `logical`: a temporary file beside
// it (created afresh, never through a link), fsync, rename over the name,
// fsync of the folder. A power cut at any point leaves the old file or the
// new one, never a mix. False (errno set, the old file untouched) on failure.
bool writeFileAtomic(const std::string& logical, const void* data, size_t n);

// Reads up to `n` bytes from the start of `logical`; a link at the name is
// not followed. Returns the count read, or -1 (errno set).
ssize_t readFilePrefix(const std::string& logical, void* buf, size_t n);

bool isDirectory(const std::string& logical);
bool pathExists(const std::string& logical);

}  // namespace cockpit
