// NMEA parser throughput on a mixed log: the board receiver's synthetic
// drive (GN RMC, GGA, GSA, GP and GL GSV cycles, a stretch without fix) with
// one second of line noise in every ten, fed line by line into one state as
// the GPS reader feeds it. Items are sentences (lines beginning with "$").
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "devices/gps_receiver.h"
#include "event/event.nmea.h"

namespace {

std::vector<std::string> mixed_log() {
  namespace G = devices::gps;
  std::mt19937 rng(7);
  std::string text;
  const time_t t0 = 1700000000;
  for (long s = 0; s < G::drive_period(); ++s) {
    text += G::fix_group(t0 + s, G::drive_at(s));
    if (s % 10 == 9) text += G::garbage_group(rng, t0 + s);
  }
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos && text[pos] == '$') lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

void BM_ParseMixedLog(benchmark::State& state) {
  const std::vector<std::string> lines = mixed_log();
  fenwix::GpsState s{};
  uint64_t taken = 0;
  for (auto _ : state) {
    for (const std::string& l : lines) taken += fenwix::gps_parse_sentence(l.c_str(), &s) != 0;
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
  state.counters["sentences/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * lines.size()), benchmark::Counter::kIsRate);
  state.counters["taken_share"] = static_cast<double>(taken) / static_cast<double>(state.iterations() * lines.size());
}
BENCHMARK(BM_ParseMixedLog);

}  // namespace

BENCHMARK_MAIN();
