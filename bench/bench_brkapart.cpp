// Splitting and joining time against text size: with one separator per 16
// bytes the time per byte should stay flat from 1 KiB to 16 MiB, since
// BreakApart makes one pass and never copies the rest of the text per piece.
#include <splitter/Brkapart.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

// A text of `size` bytes: 15 letters, then a comma, over and over.
std::string MakeText(size_t size) {
  std::string text(size, 'a');
  for (size_t i = 15; i < size; i += 16) text[i] = ',';
  for (size_t i = 0; i < size; ++i)
    if (text[i] != ',') text[i] = static_cast<char>('a' + (i * 7) % 26);
  return text;
}

void Report(benchmark::State& state, size_t size, size_t pieces) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  state.counters["pieces"] = static_cast<double>(pieces);
  // Time per byte: the inverse of the byte rate, printed in seconds with an
  // SI prefix (1.0n = one nanosecond per byte).
  state.counters["time_per_byte"] = benchmark::Counter(
      static_cast<double>(size), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_BreakApart(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  cw::TBrkApart splitter(nullptr);
  splitter.SetBreakString(",");
  splitter.SetBaseString(MakeText(size));
  for (auto _ : state) {
    splitter.BreakApart();
    benchmark::DoNotOptimize(splitter.StringList()->Count());
  }
  Report(state, size, static_cast<size_t>(splitter.StringList()->Count()));
}

void BM_ReverseBreakApart(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  cw::TBrkApart splitter(nullptr);
  splitter.SetBreakString(",");
  splitter.SetBaseString(MakeText(size));
  splitter.BreakApart();
  for (auto _ : state) {
    splitter.ReverseBreakApart();
    benchmark::DoNotOptimize(splitter.BaseString().data());
  }
  Report(state, size, static_cast<size_t>(splitter.StringList()->Count()));
}

BENCHMARK(BM_BreakApart)->RangeMultiplier(4)->Range(1 << 10, 16 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReverseBreakApart)->RangeMultiplier(4)->Range(1 << 10, 16 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
