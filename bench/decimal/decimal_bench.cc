// Decimal against double on typical prices and quantities. Each benchmark
// cycles through a small table so that nothing folds to a constant.
#include <benchmark/benchmark.h>

#include <array>
#include <charconv>
#include <string>
#include <vector>

#include "01_vocab/base/decimal.h"

namespace {

constexpr std::array<const char*, 8> kTexts = {"43125.67", "0.00012345", "1.5",     "27.125",
                                               "0.9998",   "61234.5",    "3.14159", "1000"};
// Masking replaces a modulo and works only while the table's length is a power of two: with 8
// entries the mask is 7, and index 9 wraps to 1. A ninth entry would make the mask 8, which
// selects only entries 0 and 8.
constexpr std::size_t kMask = kTexts.size() - 1;

// Parsed before the timed loops, so the arithmetic and formatting cases do not pay for it.
std::vector<qv::Decimal> Decimals() {
  std::vector<qv::Decimal> v;
  for (const char* t : kTexts) v.push_back(qv::Decimal::MustParse(t));
  return v;
}

std::vector<double> Doubles() {
  std::vector<double> v;
  for (const char* t : kTexts) v.push_back(std::stod(t));
  return v;
}

void BM_ParseDecimal(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    auto d = qv::Decimal::Parse(kTexts[i++ & kMask]);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_ParseDecimal);

void BM_ParseDouble(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    std::string_view t = kTexts[i++ & kMask];
    double d = 0;
    // from_chars needs neither a locale nor a std::string, unlike the stod used for setup. The
    // result code is not read because every text in the table is a valid number.
    std::from_chars(t.data(), t.data() + t.size(), d);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_ParseDouble);

void BM_FormatDecimal(benchmark::State& state) {
  const auto v = Decimals();
  std::size_t i = 0;
  for (auto _ : state) {
    std::string s = v[i++ & kMask].String();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FormatDecimal);

void BM_FormatDouble(benchmark::State& state) {
  const auto v = Doubles();
  std::size_t i = 0;
  for (auto _ : state) {
    // The shortest form of a double takes at most 24 characters, so 32 always suffice.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof(buf), v[i++ & kMask]);
    // to_chars writes no terminating zero, so the length comes from r.ptr. Making a string puts
    // this on equal terms with String() in the decimal case.
    std::string s(buf, r.ptr);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FormatDouble);

// Binary operations pair each value with the next one in the table.
template <class T, class Op>
void Binary(benchmark::State& state, const std::vector<T>& v, Op op) {
  std::size_t i = 0;
  for (auto _ : state) {
    const T& a = v[i & kMask];
    // The last value pairs with the first: at i = 7, 1000 meets 43125.67. The mask comes from
    // kTexts, so v needs at least as many elements as that table.
    const T& b = v[(i + 1) & kMask];
    ++i;
    auto r = op(a, b);
    benchmark::DoNotOptimize(r);
  }
}

void BM_AddDecimal(benchmark::State& state) {
  Binary(state, Decimals(), [](const auto& a, const auto& b) { return a + b; });
}
BENCHMARK(BM_AddDecimal);
void BM_AddDouble(benchmark::State& state) {
  Binary(state, Doubles(), [](double a, double b) { return a + b; });
}
BENCHMARK(BM_AddDouble);

void BM_MulDecimal(benchmark::State& state) {
  Binary(state, Decimals(), [](const auto& a, const auto& b) { return a * b; });
}
BENCHMARK(BM_MulDecimal);
void BM_MulDouble(benchmark::State& state) {
  Binary(state, Doubles(), [](double a, double b) { return a * b; });
}
BENCHMARK(BM_MulDouble);

void BM_DivDecimal(benchmark::State& state) {
  // No value in the table is zero. Some quotients never end, such as 1.5 / 27.125, so the cost
  // depends on where Div stops.
  Binary(state, Decimals(), [](const auto& a, const auto& b) { return a.Div(b); });
}
BENCHMARK(BM_DivDecimal);
void BM_DivDouble(benchmark::State& state) {
  Binary(state, Doubles(), [](double a, double b) { return a / b; });
}
BENCHMARK(BM_DivDouble);

void BM_CmpDecimal(benchmark::State& state) {
  Binary(state, Decimals(), [](const auto& a, const auto& b) { return a < b; });
}
BENCHMARK(BM_CmpDecimal);
void BM_CmpDouble(benchmark::State& state) {
  Binary(state, Doubles(), [](double a, double b) { return a < b; });
}
BENCHMARK(BM_CmpDouble);

// Values past 128 bits take the arbitrary-precision form.
void BM_MulDecimalLarge(benchmark::State& state) {
  // Eight equal copies, because Binary indexes by kMask. Without its point the value has 34
  // digits, about 110 bits; the product needs about 220, well past 128.
  const std::vector<qv::Decimal> v(8,
                                   qv::Decimal::MustParse("123456789012345678901234.5678901234"));
  Binary(state, v, [](const auto& a, const auto& b) { return a * b; });
}
BENCHMARK(BM_MulDecimalLarge);

}  // namespace

// Hashing a long coefficient with a run of trailing zeros (as values made
// in code may have): the cost should grow with the digits, not faster.
void BM_HashLong(benchmark::State& state) {
  // Half sevens, half zeros: an argument of 1000 gives 500 of each. The exponent is added only
  // when parsing.
  std::string text(static_cast<std::size_t>(state.range(0)) / 2, '7');
  text.append(static_cast<std::size_t>(state.range(0)) / 2, '0');
  const qv::Decimal d = qv::Decimal::MustParse(text + "e-5");
  for (auto _ : state) benchmark::DoNotOptimize(d.Hash());
  state.SetComplexityN(state.range(0));
}
// Runs 1,000, 10,000 and 100,000 digits and fits a growth curve to the times, using the length
// given to SetComplexityN. Linear cost means about ten times the time per step.
BENCHMARK(BM_HashLong)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();

BENCHMARK_MAIN();
