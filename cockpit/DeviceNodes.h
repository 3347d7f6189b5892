// The board's attribute nodes and devices as cockpit reaches them.
#pragma once

namespace nodes {

// GPIO block of the main board.
constexpr const char* kFrontLed = "/sys/devices/platform/vonk-gpio/mode";
constexpr const char* kBacklight = "/sys/devices/platform/vonk-gpio/backlight";
constexpr const char* kGpsEnable = "/sys/devices/platform/vonk-gpio/gpsenable";
constexpr const char* kM3Watchdog = "/sys/devices/platform/vonk-gpio/m3watchdog";

// The rear camera behind its I2C link.
#define REAR_CAM_DIR "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/"
constexpr const char* kRearLed = REAR_CAM_DIR "mode";
constexpr const char* kRearMirror = REAR_CAM_DIR "mirror";
constexpr const char* kRearCheck = REAR_CAM_DIR "check";
constexpr const char* kRearEnable = REAR_CAM_DIR "enable";
constexpr const char* kRearDisable = REAR_CAM_DIR "disable";
constexpr const char* kRearAlive = REAR_CAM_DIR "alive";
constexpr const char* kRearAe = REAR_CAM_DIR "ae";
constexpr const char* kRearSharpness = REAR_CAM_DIR "sharpness";
constexpr const char* kRearSaturation = REAR_CAM_DIR "saturation";
#undef REAR_CAM_DIR
constexpr const char* kSedesEnable = "/sys/bus/i2c/drivers/sedes/2-0060/enable";
// The rear-camera link's off switch (the factory test writes 0 to it).
constexpr const char* kRearLinkDisable = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/disable";

// The front camera's image processor.
constexpr const char* kIspWrite = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/write";
constexpr const char* kIspReset = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/rst";
constexpr const char* kIspSddr = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/sddr";
constexpr const char* kIspDpcDone = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/dpcdone";
constexpr const char* kIspDpcScanNum = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/dpcscannum";

// The G-sensor's driver.
#define GSENSOR_DIR "/sys/devices/virtual/input/input0/"
constexpr const char* kGsensorEnable = GSENSOR_DIR "enable";
constexpr const char* kGsensorBandwidth = GSENSOR_DIR "bandwidth";
constexpr const char* kGsensorDelay = GSENSOR_DIR "delay";
constexpr const char* kGsensorRange = GSENSOR_DIR "range";
constexpr const char* kGsensorValue = GSENSOR_DIR "value";
#undef GSENSOR_DIR

// The report driver.
constexpr const char* kReportOutEnable = "/sys/devices/platform/report/r_out_enable";
constexpr const char* kReportInEnable = "/sys/devices/platform/report/r_in_enable";
constexpr const char* kReportClear = "/sys/devices/platform/report/clear";
constexpr const char* kReportEvents = "/dev/input/event1";

// The touch-screen controller.
constexpr const char* kTouchController = "/proc/ak4184";

}  // namespace nodes
