// Micro-benchmarks of the two pieces of per-reading work done on the host:
// the scratchpad check and the expansion of the output format.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "frontend/output.h"
#include "onewire/wire.h"

namespace {

// A DS18B20 scratchpad at 25.0625 degrees; CRC8 over all nine bytes is 0.
constexpr uint8_t kScratchpad[9] = {0x91, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x0F, 0x10, 0x25};

void crc8_scratchpad(benchmark::State& state) {
    for (auto _ : state) {
        crc8_reset(0, 0);
        unsigned crc = 0;
        for (uint8_t b : kScratchpad) crc = crc8_add(0, b);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 9);
}
BENCHMARK(crc8_scratchpad);

void format_expand_default(benchmark::State& state) {
    const rom_id rom = {0x28, 0xA2, 0xD9, 0x84, 0x0B, 0x00, 0x00, 0x97};
    char out[EXPANDED_FORMAT_SIZE];
    for (auto _ : state) {
        format_expand(out, "%b %d %H:%M:%S Sensor %s C: %.2C F: %.2F", 3, 25.0625f, 77.1125f, rom);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(format_expand_default);

}  // namespace

BENCHMARK_MAIN();
