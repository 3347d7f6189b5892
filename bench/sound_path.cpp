// CPU of the sound path per recorded minute and how closely it keeps time:
// audio capture (the capture thread with the board codec's plugin, which is
// this process's only busy thread here) handing blocks to a counting sink,
// then the speaker path playing a buffer.
//
//   bench_sound_path [seconds]   (default 10 s of capture)
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "board/testing.h"
#include "common/tick.h"
#include "encoder/encoder.audio.h"
#include "hal/orchard/audio/hal_audio.h"
#include "system/system.manager.h"

namespace {

std::atomic<uint64_t> g_blocks{0};
int count_push(const void*) {
  ++g_blocks;
  return 0;
}
int streaming() { return 1; }

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  board::testing::TempBoard board;
  if (!board.ok()) {
    std::fprintf(stderr, "board: %s\n", board.error().c_str());
    return 1;
  }
  fenwix::init_message_queues();
  fenwix::audio_set_sink(fenwix::AudioSink{count_push, streaming});
  std::fflush(stdout);

  double c0 = cpu_seconds();
  uint64_t t0 = dashcam::mono_ms();
  fenwix::init_audio_input_with(1, 6);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  fenwix::audio_input_deinit();
  double cpu = cpu_seconds() - c0;
  double wall = (dashcam::mono_ms() - t0) / 1000.0;
  std::printf("capture: %.1f s, %llu blocks (%.2f a second, 10.77 expected), %llu overruns\n", wall,
              static_cast<unsigned long long>(g_blocks.load()), g_blocks.load() / wall,
              static_cast<unsigned long long>(fenwix::hal_audio_in_overruns()));
  std::printf("capture CPU: %.3f s, %.2f s per recorded minute (%.2f %% of a core)\n", cpu, cpu * 60 / wall,
              100 * cpu / wall);

  std::vector<int16_t> tone(22050 * 5 / 1024 * 1024);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(i * 37);
  fenwix::hal_audio_out_open();
  c0 = cpu_seconds();
  t0 = dashcam::mono_ms();
  fenwix::hal_audio_play_buffer(tone.data(), tone.size() * 2);
  fenwix::hal_audio_out_drain();
  wall = (dashcam::mono_ms() - t0) / 1000.0;
  cpu = cpu_seconds() - c0;
  std::printf("playback: %.2f s of sound took %.2f s, CPU %.3f s\n", tone.size() / 22050.0, wall, cpu);
  fenwix::hal_audio_out_close();
  return 0;
}
