// The words the record manager, the event sources, the disk side and the
// system loop share: the system mode, the record status bits of the same
// word, and the event kinds. Defined here once so that record/ and event/
// need not include each other for them.
#pragma once

#include <cstdint>

namespace fenwix {

// The record manager's mode word: the system mode in the top bits, the
// files being written in the low ones (0 = nothing open).
constexpr uint32_t SYSTEM_MODE_NORMAL = 0x10000000;
constexpr uint32_t SYSTEM_MODE_PARKING = 0x20000000;
constexpr uint32_t SYSTEM_MODE_MASK = 0x30000000;
constexpr uint32_t RECORD_STATUS_NORMAL = 0x00000001;
constexpr uint32_t RECORD_STATUS_EVENT = 0x00000002;
constexpr uint32_t RECORD_STATUS_EVENT_FLUSH = 0x00000010;

// Event kinds, one bit each; an event file carries the kinds of its start.
constexpr uint32_t NC_EVENT_TYPE_GSENSOR = 1;
constexpr uint32_t NC_EVENT_TYPE_MOTION = 2;
constexpr uint32_t NC_EVENT_TYPE_MANUAL = 4;
constexpr uint32_t NC_EVENT_TYPE_ANY = NC_EVENT_TYPE_GSENSOR | NC_EVENT_TYPE_MOTION | NC_EVENT_TYPE_MANUAL;

}  // namespace fenwix
