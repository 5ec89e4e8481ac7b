// Splitting and joining time against text size: with one separator per 16
// bytes the time per byte should stay flat from 1 KiB to 16 MiB, since
// BreakApart makes one pass and never copies the rest of the text per piece.
//
// Lines: BreakApart on CR LF text of IRC-sized lines (pieces long enough to
// be allocated) against the plain loop a user would write (find, copy each
// piece into a std::vector<std::string>), from 1 KiB to 64 MiB; the
// counter "vs_plain" of BM_BreakApartLines is its time over the plain
// loop's at the same size, measured in the same run (at most 1 is the
// target). BreakApart refills its list in place, as a splitter that is
// used again and again does; BM_BreakApartLinesCleared clears the list
// before every split, so that every piece is allocated anew.
#include <splitter/Brkapart.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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

// size bytes of CR LF lines from 20 to 199 bytes long (server lines),
// the same text for every run.
std::string MakeLines(size_t size) {
  std::string text;
  text.reserve(size + 256);
  uint32_t x = 12345;
  while (text.size() < size) {
    x = x * 1103515245u + 12345u;
    const size_t len = 20 + (x >> 16) % 180;
    for (size_t i = 0; i < len; ++i) text.push_back(static_cast<char>('a' + (i * 7 + x) % 26));
    text += "\r\n";
  }
  text.resize(size);
  return text;
}

// The plain loop: every non-empty piece between separators, copied into a
// vector of strings.
std::vector<std::string> PlainSplit(std::string_view text, std::string_view sep) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t p = text.find(sep, start);
    const size_t end = p == std::string_view::npos ? text.size() : p;
    if (end > start) pieces.emplace_back(text.substr(start, end - start));
    if (p == std::string_view::npos) break;
    start = p + sep.size();
  }
  return pieces;
}

// Seconds per run of the plain loop, by size, for the ratio.
std::map<size_t, double>& PlainSeconds() {
  static std::map<size_t, double> seconds;
  return seconds;
}

// Manual timing, so that the plain loop's figure can be kept for the ratio.
template <class Body>
double TimeRuns(benchmark::State& state, Body&& body) {
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    total += s;
  }
  return state.iterations() ? total / static_cast<double>(state.iterations()) : 0;
}

void BM_PlainLoopLines(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string text = MakeLines(size);
  size_t pieces = 0;
  PlainSeconds()[size] = TimeRuns(state, [&] {
    std::vector<std::string> out = PlainSplit(text, "\r\n");
    pieces = out.size();
    benchmark::DoNotOptimize(out.data());
  });
  Report(state, size, pieces);
}

// BreakApart on the lines, its list cleared before every split when clear
// is set, with its time over the plain loop's.
void SplitLines(benchmark::State& state, bool clear) {
  const size_t size = static_cast<size_t>(state.range(0));
  cw::TBrkApart splitter(nullptr);
  splitter.SetBreakString("\r\n");
  splitter.SetBaseString(MakeLines(size));
  const double seconds = TimeRuns(state, [&] {
    if (clear) splitter.StringList()->Clear();
    splitter.BreakApart();
    benchmark::DoNotOptimize(splitter.StringList()->Count());
  });
  Report(state, size, static_cast<size_t>(splitter.StringList()->Count()));
  const auto plain = PlainSeconds().find(size);
  if (plain != PlainSeconds().end() && plain->second > 0) state.counters["vs_plain"] = seconds / plain->second;
}

void BM_BreakApartLines(benchmark::State& state) { SplitLines(state, false); }

// The same into a list cleared before every split (nothing to reuse: each
// piece is allocated, as in the plain loop).
void BM_BreakApartLinesCleared(benchmark::State& state) { SplitLines(state, true); }

BENCHMARK(BM_BreakApart)->RangeMultiplier(4)->Range(1 << 10, 16 << 20)->Unit(benchmark::kMicrosecond);
// Each size: the plain loop first, then BreakApart against its figure.
void LinesSizes(benchmark::internal::Benchmark* b) {
  for (int64_t size = 1 << 10; size <= int64_t{64} << 20; size *= 4) b->Arg(size);
}
BENCHMARK(BM_PlainLoopLines)->Apply(LinesSizes)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BreakApartLines)->Apply(LinesSizes)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BreakApartLinesCleared)->Apply(LinesSizes)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReverseBreakApart)->RangeMultiplier(4)->Range(1 << 10, 16 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
