// Writes the lane-departure warning sound as C++ data: a two-tone chime
// (a high and a lower bell tone, each struck and decaying), signed 16-bit
// little-endian mono PCM at 22050 Hz, exactly 65,084 bytes. Run at build
// time; the output depends on nothing but this file.
#include <cmath>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_warning_sound OUT.cpp\n");
    return 2;
  }
  constexpr int kRate = 22050;
  constexpr int kSamples = 65084 / 2;
  constexpr double kPi = 3.14159265358979323846;
  // Two strikes: 1568 Hz (G6) at 0 s, 1175 Hz (D6) at 0.55 s; each with its
  // octave partial, a 5 ms attack and an exponential decay.
  struct Strike {
    double at, freq;
  };
  const Strike strikes[] = {{0.0, 1568.0}, {0.55, 1175.0}};
  std::vector<short> pcm(kSamples);
  for (int n = 0; n < kSamples; ++n) {
    const double t = double(n) / kRate;
    double v = 0;
    for (const Strike& s : strikes) {
      const double u = t - s.at;
      if (u < 0) continue;
      const double env = std::fmin(1.0, u / 0.005) * std::exp(-u * 3.2);
      v += env * (0.8 * std::sin(2 * kPi * s.freq * u) + 0.2 * std::sin(4 * kPi * s.freq * u));
    }
    // The last 20 ms fade out so the sound ends without a click.
    const double left = double(kSamples - n) / kRate;
    if (left < 0.02) v *= left / 0.02;
    long q = std::lround(v * 0.45 * 32767);
    pcm[n] = short(q > 32767 ? 32767 : q < -32768 ? -32768 : q);
  }
  FILE* f = std::fopen(argv[1], "w");
  if (!f) return 1;
  std::fprintf(f,
               "// Generated at build time by make_warning_sound: the lane-departure\n"
               "// warning chime, S16_LE mono at 22050 Hz.\n"
               "#include \"lanefind/lanefind.audio.h\"\n\n"
               "namespace fenwix {\n"
               "const unsigned char lane_warning_sound[LANE_WARNING_SOUND_BYTES] = {\n");
  for (int n = 0; n < kSamples; ++n) {
    const unsigned short u = static_cast<unsigned short>(pcm[n]);
    std::fprintf(f, "0x%02x,0x%02x,%s", u & 0xFF, u >> 8, (n % 8 == 7) ? "\n" : "");
  }
  std::fprintf(f, "};\n}  // namespace fenwix\n");
  return std::fclose(f) == 0 ? 0 : 1;
}
