// Parking motion detection: thread_proc_detect_motion turns motion in front
// of a camera into a motion event proposal to the event manager
// (MSG_EVENT_MOTION_ON / _OFF on mailbox 300), which records it as a MOT
// file in Parking. Two sources: the multiplexer's detector, used with two
// cameras and armed only while parked with the parking-record setting on
// (it reports the channel bit of the camera that saw motion; the thread acts
// on 2, the rear camera), and cockpit's front-camera motion report
// (MSG_UI_FCAM_MOTION, through the system loop). Nothing triggers outside
// parking mode, during a mode switch or while an event file is written.
#pragma once

#include <cstdint>

#include "event/event.manager.h"

namespace fenwix {

inline constexpr size_t kMotionConfigSize = 304;  // four channel entries of 76 bytes
inline constexpr size_t kMotionRunSize = 16;
inline constexpr uint32_t kMotionRearChannel = 2;  // the multiplexer result the thread acts on
inline constexpr uint32_t kMotionExpireMs = 5000;  // a trigger whose event did not start

// Allocates the detector (hold time 5 s + Motion.nPostEventRecTime of
// camera 0). The motion record, or nullptr when already done.
EventRecord* motion_event_init();
// Sensitivity from config.dat, the thread. Once; later calls do nothing. 0.
int init_motion_detect();
void deinit_motion_detect();  // tests: stops the thread, frees the detector

// The multiplexer's detector: configuration (request 2304), start with the
// sensitivity and stop (2305). Results of the requests are not checked.
void motion_detect_config();
void sw_motiondetect_start();
void sw_motiondetect_stop();
// The encoder bring-up's step: the thread once, then configure and stop.
void motion_setup_after_capture();

void motion_restart(int on);
// 1 entering parking, 0 leaving. Either way a pending front-camera report
// is dropped: it belonged to the parking that ended (or to driving).
void motion_set_parking(int on);
void motion_set_sensitivity(int level);
int motion_get_sensitivity();
void motion_set_fcam_motion();
void motion_clear_fcam_motion();
int motion_fcam_pending();
void motion_reset();
void motion_event_restart(int32_t t);
int motion_is_active();

// The records sent with requests 2304 and 2305 (tests).
void motion_build_config(uint8_t out[kMotionConfigSize]);
void motion_build_run(bool start, uint8_t out[kMotionRunSize]);

}  // namespace fenwix
