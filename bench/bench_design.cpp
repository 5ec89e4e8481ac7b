// Reading a stored design against its number of components: with 10k to
// 80k named components the time per component should stay flat, since the
// reader checks each name against the ones already read in constant time.
// Taking the components down again (the owner's destructor) is measured
// apart: it must stay flat too.
#include <classes/Design.h>
#include <classes/TypInfo.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

// A small component with one property of its own, as a form's parts are.
class TBenchPart : public cw::TComponent {
  CW_CLASSINFO()
public:
  using TComponent::TComponent;
  const cw::String& Caption() const { return FCaption; }
  void SetCaption(const cw::String& v) { FCaption = v; }

private:
  cw::String FCaption;
};

const cw::TClassInfo& TBenchPart::StaticClassInfo() {
  static const cw::TClassInfo info = cw::TClassBuilder<TBenchPart>("TBenchPart", &cw::TComponent::StaticClassInfo())
                                         .Property("Caption", &TBenchPart::Caption, &TBenchPart::SetCaption)
                                         .Build();
  return info;
}

const bool registered = [] {
  cw::RegisterClass(TBenchPart::StaticClassInfo());
  return true;
}();

// A design of n named components under one root.
std::string MakeDesign(size_t n) {
  std::string text = R"({"name": "Form1", "components": [)";
  for (size_t i = 0; i < n; ++i) {
    if (i) text += ",\n";
    const std::string id = std::to_string(i);
    text += R"({"name": "Part)" + id + R"(", "class": "TBenchPart", "properties": {"Tag": )" + id +
            R"(, "Caption": "part )" + id + R"("}})";
  }
  return text + "]}";
}

void Report(benchmark::State& state, size_t n) {
  state.counters["components"] = static_cast<double>(n);
  state.counters["time_per_component"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ReadDesign(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string design = MakeDesign(n);
  for (auto _ : state) {
    auto root = std::make_unique<cw::TComponent>(nullptr);
    cw::ReadDesign(*root, design);
    benchmark::DoNotOptimize(root->ComponentCount());
    state.PauseTiming();
    root.reset();
    state.ResumeTiming();
  }
  Report(state, n);
}

void BM_DestroyComponents(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string design = MakeDesign(n);
  for (auto _ : state) {
    state.PauseTiming();
    auto root = std::make_unique<cw::TComponent>(nullptr);
    cw::ReadDesign(*root, design);
    state.ResumeTiming();
    root.reset();
  }
  Report(state, n);
}

}  // namespace

BENCHMARK(BM_ReadDesign)->Arg(10000)->Arg(20000)->Arg(40000)->Arg(80000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DestroyComponents)->Arg(10000)->Arg(20000)->Arg(40000)->Arg(80000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
