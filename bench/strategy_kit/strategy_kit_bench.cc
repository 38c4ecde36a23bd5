// Hot paths of a strategy run that the tool kinds share: filling a context
// string from the run's context data, evaluating a condition, running a
// tool list through the run frame, and writing and reading a report list.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "07_strategy/strategy/stratutil/context_data.h"
#include "07_strategy/strategy/stratutil/context_string.h"
#include "07_strategy/strategy/tool/condition.h"
#include "07_strategy/strategy/tool/tools.h"
#include "07_strategy/strategy/tool/tooltest/fake_input.h"
#include "07_strategy/strategy/tool/tooltest/test_kind.h"

namespace qv {
namespace {

// Measures four operations on inputs that are mostly built before the timed loop, so that the
// figures cover the operation and not its setup. The exception is the tool list run, whose input
// is made anew in each pass. Results go through DoNotOptimize, which keeps the compiler from
// dropping work whose result is otherwise unused.
void BM_FillContextString(benchmark::State& state) {
  Context ctx = stratutil::AddToContext(Context::Background(), "symbol", std::string("BTC_USDT"));
  ctx = stratutil::AddToContext(ctx, "tools.rsi1.value", Decimal::MustParse("71.2345"));
  // The context holds the first two paths but not tools.rsi1.permit, so one Fill covers both found
  // and missing values.
  const stratutil::ContextString s = stratutil::NewContextString(
      "RSI of {{symbol}} is {{tools.rsi1.value:n/a}}, permit {{tools.rsi1.permit:false}}");
  const stratutil::ContextLookup lookup = [&ctx](std::string_view path) {
    return stratutil::FromContext(ctx, path);
  };
  for (auto _ : state) benchmark::DoNotOptimize(s.Fill(lookup));
}
BENCHMARK(BM_FillContextString);

void BM_ConditionEvalCandleTarget(benchmark::State& state) {
  auto cond = tool::Condition::FromJSON(nlohmann::json::parse(
      R"({"type":"candle","operator":"gt","field":"close","offset":3,"multiply":true,"change":"1.01"})"));
  tooltest::FakeInput in;
  in.candles = tooltest::Closes({10, 11, 12, 13, 14, 15});
  in.candle_count = 6;
  const Decimal value = Decimal::MustParse("12.5");
  for (auto _ : state) benchmark::DoNotOptimize(cond->Eval(in, value));
}
BENCHMARK(BM_ConditionEvalCandleTarget);

void BM_ToolsExec(benchmark::State& state) {
  std::vector<tool::ToolPtr> list;
  for (int i = 0; i < state.range(0); ++i) {
    std::string id = "t";
    id += std::to_string(i);
    list.push_back(tooltest::TestTool(true, std::move(id)));
  }
  const tool::Tools tools(std::move(list));
  for (auto _ : state) {
    // A fresh input keeps what one run writes from reaching the next; its construction is
    // therefore part of the measured time.
    tooltest::FakeInput in;
    benchmark::DoNotOptimize(tools.Exec(in));
  }
}
// Lengths 1 and 10 let the cost per tool be told apart from the fixed cost of a run.
BENCHMARK(BM_ToolsExec)->Arg(1)->Arg(10);

void BM_ReportsJSONRoundTrip(benchmark::State& state) {
  // Parsed once, so the loop times decoding from a JSON value and writing back to text, but not
  // parsing the text.
  const auto doc = nlohmann::json::parse(
      R"([{"type":"test-permit","permit":true},{"type":"candle","error":"interrupted"},)"
      R"({"type":"test-permit","permit":false}])");
  for (auto _ : state) {
    auto reports = tool::Reports::FromJSON(doc);
    nlohmann::ordered_json out;
    reports->MarshalJSON(out);
    benchmark::DoNotOptimize(out.dump());
  }
}
BENCHMARK(BM_ReportsJSONRoundTrip);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
