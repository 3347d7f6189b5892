// The microcontroller's frames against the firmware's worked examples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "common/micom.h"

namespace dashcam {
namespace {

// Checks the frame builders, decoders and assembler against fixed bytes and values, without
// opening a port. Commands and status frames are compared byte by byte, temperatures and voltages
// are also sent through encode and decode, and the assembler is fed one frame in two pieces.
TEST(MicomFrames, CommandFrameAndChecksum) {
  struct Case {
    uint8_t cmd, value;
    uint8_t sum;
  } cases[] = {{MICOM_CMD_POLL, 0, 0x33}, {MICOM_CMD_POWER_OFF, 0, 0x35}, {0xF0, 0x20, 0x42}};
  for (const auto& c : cases) {
    const MicomCommand f = micom_command(c.cmd, c.value);
    EXPECT_EQ(f.bytes[0], 0x32);
    EXPECT_EQ(f.bytes[1], c.cmd);
    EXPECT_EQ(f.bytes[2], c.value);
    EXPECT_EQ(f.bytes[3], c.sum) << int(c.cmd);
    EXPECT_TRUE(micom_command_valid(f.bytes, 4));
    // A checksum off by one must fail, and so must a good frame given with the wrong length.
    uint8_t bad[4] = {f.bytes[0], f.bytes[1], f.bytes[2], static_cast<uint8_t>(f.bytes[3] + 1)};
    EXPECT_FALSE(micom_command_valid(bad, 4));
    EXPECT_FALSE(micom_command_valid(f.bytes, 3));
  }
}

TEST(MicomFrames, StatusFrameOfTheWorkedExample) {
  // 'C', 0x80, 0x0C, 0x80, 0x01, 0xA0: ACC on, jack missing, 12.5 degC, 13.187 V.
  const MicomStatus f = micom_status(0x80, 0x0C80, 0x01A0);
  const uint8_t want[7] = {0x43, 0x80, 0x0C, 0x80, 0x01, 0xA0, static_cast<uint8_t>(0x43 + 0x80 + 0x0C + 0x80 + 0x01 + 0xA0)};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(f.bytes[i], want[i]) << i;
  EXPECT_TRUE(f.has(MICOM_ST_ACC));
  EXPECT_FALSE(f.has(MICOM_ST_JACK));
  EXPECT_DOUBLE_EQ(micom_temperature(f.temperatureRaw()), 12.5);
  // 0x01A0 is 416 steps: 416 * 0.02944 + 0.94 is about 13.187.
  EXPECT_NEAR(micom_voltage(f.voltageRaw()), 13.187, 0.0005);
  EXPECT_EQ(micom_status_checksum(f.bytes), f.bytes[6]);
}

TEST(MicomFrames, TemperatureBelowZeroUsesTheFirmwareConstant) {
  // 0xFFF8 is minus one step. The expected digits are those of the float 0.03124 widened to
  // double, so a plain double constant would fail here.
  EXPECT_DOUBLE_EQ(micom_temperature(0xFFF8), -0.03123999945819378);
  EXPECT_DOUBLE_EQ(micom_temperature(0x0000), 0.0);
  // Round trips the stand-in relies on.
  for (double t : {-20.0, -0.5, 0.0, 35.0, 84.9, 85.0, 95.0, 96.0, 100.0, 120.0})
    EXPECT_NEAR(micom_temperature(micom_temperature_raw(t)), t, 0.032) << t;
  // The tolerance above would accept a value just under 100; this does not. 100 / 0.03125 is
  // exactly 3200 steps.
  EXPECT_GE(micom_temperature(micom_temperature_raw(100.0)), 100.0);
}

TEST(MicomFrames, VoltageRawNeverEncodesLessThanAsked) {
  for (double v : {10.05, 11.6, 12.09, 13.2, 24.0, 28.9}) {
    const double got = micom_voltage(micom_voltage_raw(v));
    EXPECT_GE(got, v);
    // Rounding up adds less than one step of 0.02944, so a larger excess means a step too many.
    EXPECT_LT(got, v + 0.0295);
  }
  // Zero lies below the 0.94 base, so the negative step count is clamped instead of wrapping.
  EXPECT_EQ(micom_voltage_raw(0.0), 0);
}

TEST(MicomFrames, AssemblerJoinsAFrameCutAcrossReads) {
  const MicomStatus f = micom_status(0xC0, 0x0320, 0x01B0);
  MicomFrameAssembler a;
  EXPECT_EQ(a.want(), 7u);
  EXPECT_EQ(a.add(f.bytes, 3), 3u);
  EXPECT_FALSE(a.complete());
  EXPECT_EQ(a.pending(), 3u);
  // More than the frame's rest: only the rest is taken.
  uint8_t rest[10] = {};
  std::copy(f.bytes + 3, f.bytes + 7, rest);
  // Ten bytes are offered, but three of the seven are already held, so four are used.
  EXPECT_EQ(a.add(rest, sizeof rest), 4u);
  ASSERT_TRUE(a.complete());
  const MicomStatus g = a.take();
  EXPECT_EQ(std::memcmp(g.bytes, f.bytes, 7), 0);
  EXPECT_EQ(a.pending(), 0u);
}

}  // namespace
}  // namespace dashcam
