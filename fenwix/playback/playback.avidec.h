// The playback's file readers: recordings (AVI, as the recording library
// writes them) and AVS stream files, opened twice (a handle for the video
// reader and one for the audio reader) and read one frame or sound block at
// a time.
//
// AVI: the header is read here (RIFF, hdrl with avih and one strl per
// stream, up to the movi list), the key-frame index and the stream numbers
// come from the recording library; the chunks of movi are then walked
// directly: NNdc video of the wanted channel, NNwb sound, NNtx frame headers
// (skipped). After an open, a seek or a channel switch the video side skips
// to the channel's next frame that begins with a sequence parameter set.
//
// AVS: a 16-byte stream-file header (bytes 8..15: the u64 end offset of the
// entries), then entries of a 72-byte FSH and its payload (vl bytes of video
// or al bytes of sound).
//
// Every size taken from a file is checked before it is used: a frame must
// fit the reader's 512 KiB buffer, a probed data chunk its 128 bytes, a
// header at most 20 streams, an entry's length at least its header; a chunk
// that does not fit is skipped, a header that does not hold together fails
// the open.
#pragma once

#include "playback/playback.internal.h"
