// The still-frame copy: a paused playback frame from the multiplexer's frame
// map into shared memory 2580 (CaptureFrame: planar Y, V, U of w x h with
// w x h = 1920 x 1080 for value 1, else 1280 x 720; w x h x 2 bytes are
// copied), confirmed to cockpit with MSG_UI_PLAYER_CAPTURE_CFM. The
// confirmation's value is 0 when the segment holds the frame and -1 when no
// frame was copied (segment missing, frame not taken). The live capture asks
// the cameras for their frames but makes no image.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fenwix {

constexpr int32_t kCaptureCfmOk = 0;
constexpr int32_t kCaptureCfmFailed = -1;

// Bytes copied for a request value: 4,147,200 for 1, 1,843,200 otherwise.
size_t snapshot_copy_bytes(int value);
// -1 when a capture runs already (no report); the playback capture reports
// and returns -1, the live capture returns 0.
int snapshot_capture(int live, int value);

}  // namespace fenwix
