/*
 * Turns the reports of strategy runs into JSON, either as a document or straight as text. The text
 * path writes candles field by field, lets each tool or outcome report append its own text, and
 * sends those that decline through a scratch document. Both paths spell out the same keys in the
 * same order, so a change to one must be made in the other. A caller that writes many reports over
 * the same candles can pass a memo that keeps their text between calls.
 */
#include "07_strategy/strategy/report.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "03_log/timeutil/time_json.h"

namespace qv::strategy {

namespace {

// The text forms of chartutil::to_json of a candle and of the lists' JSON,
// written without a document in between.
void AppendCandle(std::string& out, const chartutil::Candle& c) {
  using namespace std::string_view_literals;
  // Each literal closes the quote of the value before it and opens the next, so decimals come out
  // as JSON strings, as in "open":"28.5","high":"29". Nothing is escaped on the way.
  out += R"({"opened_at":")"sv;
  c.OpenedAt.AppendRFC3339(out);
  out += R"(","open":")"sv;
  c.Open.AppendString(out);
  out += R"(","high":")"sv;
  c.High.AppendString(out);
  out += R"(","low":")"sv;
  c.Low.AppendString(out);
  out += R"(","close":")"sv;
  c.Close.AppendString(out);
  out += R"(","volume":")"sv;
  c.Volume.AppendString(out);
  out += R"("})"sv;
}

void AppendExchange(std::string& out, const ExchangeData& e) {
  // A null list and an empty one differ in the text: null gives {"candles":null}, empty gives
  // {"candles":[]}. ExchangeData::MarshalJSON keeps the same difference.
  if (e.Candles == nullptr) {
    out += R"({"candles":null})";
    return;
  }
  out += R"({"candles":[)";
  bool first = true;
  for (const chartutil::Candle& c : *e.Candles) {
    if (!first) out += ',';
    first = false;
    AppendCandle(out, c);
  }
  out += "]}";
}

// The compact text nlohmann's dump gives (without ensuring ASCII, invalid
// UTF-8 handled as h says), taking the short path for what reports hold almost only:
// plain ASCII texts, integers, booleans. Anything else (escapes, other
// characters, floating-point numbers) is left to the library itself, so
// the text never differs from the library's.
using Handler = nlohmann::ordered_json::error_handler_t;

void AppendValue(std::string& out, const nlohmann::ordered_json& j, Handler h);

// Indent -1 gives the compact form, and false leaves non-ASCII characters unescaped. On invalid
// UTF-8, strict throws and replace puts in U+FFFD.
void AppendLibrary(std::string& out, const nlohmann::ordered_json& j, Handler h) {
  out += j.dump(-1, ' ', false, h);
}

// Bytes a JSON text carries as they are: printable ASCII but the quote and
// the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  // Entries outside the loop's range stay false, so control characters, DEL and all bytes from
  // 0x80 up go to the library.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7f; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

void AppendText(std::string& out, const std::string& text, Handler h) {
  for (const char c : text) {
    // The cast matters where char is signed: byte 0xC3 would otherwise be a negative index. One
    // such byte hands over the whole text, and nothing has been appended by then, so no
    // half-written string is left.
    if (!kPlain[static_cast<unsigned char>(c)]) {
      AppendLibrary(out, nlohmann::ordered_json(text), h);
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

template <class Int>
void AppendInt(std::string& out, Int v) {
  // The longest 64-bit value takes 20 characters, sign included, so the conversion cannot run out
  // of room and its error code needs no check.
  char buf[24];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendValue(std::string& out, const nlohmann::ordered_json& j, Handler h) {
  using Type = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case Type::null:
      out += "null";
      return;
    case Type::boolean:
      out += j.get<bool>() ? "true" : "false";
      return;
    case Type::number_integer:
      AppendInt(out, j.get<int64_t>());
      return;
    // Kept apart from the signed case because values above the int64_t maximum would turn negative
    // there.
    case Type::number_unsigned:
      AppendInt(out, j.get<uint64_t>());
      return;
    case Type::string:
      AppendText(out, j.get_ref<const std::string&>(), h);
      return;
    case Type::array: {
      out += '[';
      bool first = true;
      for (const nlohmann::ordered_json& e : j) {
        if (!first) out += ',';
        first = false;
        AppendValue(out, e, h);
      }
      out += ']';
      return;
    }
    case Type::object: {
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendText(out, it.key(), h);
        out += ':';
        AppendValue(out, it.value(), h);
      }
      out += '}';
      return;
    }
    // Floating-point numbers end up here, since the library has its own way of choosing their
    // digits.
    default:
      AppendLibrary(out, j, h);
      return;
  }
}

// Tries each report's AppendJSON first. A report that returns false must have left the output
// untouched, because its document form is then appended at the same spot. A null entry is written
// as null, so positions in the list are kept.
template <class List>
void AppendReports(std::string& out, const List& list, nlohmann::ordered_json& scratch, Handler h) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += ',';
    if (list[i] && list[i]->AppendJSON(out)) continue;
    // The scratch document is shared by all entries; without the reset, a null entry would repeat
    // the one before it.
    scratch = nullptr;
    if (list[i]) list[i]->MarshalJSON(scratch);
    AppendValue(out, scratch, h);
  }
  out += ']';
}

}  // namespace

void ExchangeData::MarshalJSON(nlohmann::ordered_json& out) const {
  out = nlohmann::ordered_json::object();
  // Indexing creates the key with a null value, so returning early for a null list still writes
  // "candles":null.
  nlohmann::ordered_json& list = out["candles"];
  if (Candles == nullptr) return;  // stays null
  list = nlohmann::ordered_json::array();
  list.get_ref<nlohmann::ordered_json::array_t&>().reserve(Candles->size());
  for (const chartutil::Candle& c : *Candles) {
    nlohmann::ordered_json item;
    chartutil::to_json(item, c);
    list.push_back(std::move(item));
  }
}

bool Report::IsInterrupted() const { return Tools.IsInterrupted() || Outcomes.IsInterrupted(); }

void Report::MarshalJSON(nlohmann::ordered_json& out) const {
  out = nlohmann::ordered_json::object();
  out["started_at"] = StartedAt;
  out["completed_at"] = CompletedAt;
  Tools.MarshalJSON(out["tools"]);
  // The key is left out altogether when there are no outcomes, while "tools" is written even when
  // empty; Text does the same.
  if (!Outcomes.empty()) Outcomes.MarshalJSON(out["outcomes"]);
  Exchange.MarshalJSON(out["exchange"]);
}

namespace {

bool SameCandles(const CandleList& a, const CandleList& b) {
  // The same pointer, or null on both sides, is settled without looking at a candle. This relies
  // on a list not being changed in place once its text is kept.
  if (a == b) return true;
  if (a == nullptr || b == nullptr || a->size() != b->size()) return false;
  for (std::size_t i = 0; i < a->size(); ++i) {
    const chartutil::Candle& x = (*a)[i];
    const chartutil::Candle& y = (*b)[i];
    // The location is compared too because it shapes the text: one instant can read 12:00:00Z or
    // 14:00:00+02:00.
    if (!(x == y) || x.OpenedAt.Loc() != y.OpenedAt.Loc()) return false;
  }
  return true;
}

}  // namespace

// Rewrites the kept text only when the candles differ from those it was made from, then appends
// it. When the contents match but the list is another one, the old list stays in candles_, so the
// next call compares candle by candle again.
void ExchangeText::Append(std::string& out, const ExchangeData& e) {
  // Without kept_, a first call with null candles could match a candles_ that is still null and
  // append an empty text, which would break the JSON.
  if (!kept_ || !SameCandles(candles_, e.Candles)) {
    text_.clear();
    AppendExchange(text_, e);
    candles_ = e.Candles;
    kept_ = true;
  }
  out += text_;
}

std::string Report::JSON() const { return Text(nullptr); }

// Gives the same text as the call without a memo. The memo belongs to the caller and pays off only
// when it is passed again.
std::string Report::JSON(ExchangeText& memo) const { return Text(&memo); }

std::string Report::Text(ExchangeText* memo) const {
  std::string out;
  // Only an estimate to avoid regrowth: 100 candles, 2 tools and 1 outcome reserve 256 + 13600 +
  // 408 = 14264 bytes. A longer text still fits, at the price of another allocation.
  out.reserve(256 + (Exchange.Candles ? Exchange.Candles->size() * 136 : 0) +
              (Tools.size() + Outcomes.size()) * 136);
  out += R"({"started_at":")";
  out += StartedAt.FormatRFC3339();
  out += R"(","completed_at":")";
  out += CompletedAt.FormatRFC3339();
  out += R"(","tools":)";
  nlohmann::ordered_json scratch;
  // With strict, a report text holding invalid UTF-8 that goes through the document path throws
  // instead of being altered; BackReport::JSON replaces the bad bytes.
  AppendReports(out, Tools, scratch, Handler::strict);
  if (!Outcomes.empty()) {
    out += R"(,"outcomes":)";
    AppendReports(out, Outcomes, scratch, Handler::strict);
  }
  out += R"(,"exchange":)";
  if (memo != nullptr) {
    memo->Append(out, Exchange);
  } else {
    AppendExchange(out, Exchange);
  }
  out += '}';
  return out;
}

// One interrupted frame is enough, and a report without frames is not interrupted.
bool BackReport::IsInterrupted() const {
  for (const tool::Reports& frame : frames) {
    if (frame.IsInterrupted()) return true;
  }
  return false;
}

void BackReport::MarshalJSON(nlohmann::ordered_json& out) const {
  out = nlohmann::ordered_json::object();
  out["started_at"] = StartedAt;
  out["completed_at"] = CompletedAt;
  Exchange.MarshalJSON(out["exchange"]);
  // The reference stays valid only while no further key is added: an ordered object keeps its
  // members in a vector, which may move them. "exchange" is therefore written first.
  nlohmann::ordered_json& list = out["frames"];
  list = nlohmann::ordered_json::array();
  list.get_ref<nlohmann::ordered_json::array_t&>().reserve(frames.size());
  for (const tool::Reports& frame : frames) {
    nlohmann::ordered_json item;
    frame.MarshalJSON(item);
    list.push_back(std::move(item));
  }
}

std::string BackReport::JSON() const {
  std::string out;
  // About 130 bytes a candle and 130 a report: one allocation, no regrowth.
  const std::size_t per_frame = frames.empty() ? 0 : 2 + frames.front().size() * 136;
  out.reserve(256 + (Exchange.Candles ? Exchange.Candles->size() * 136 : 0) +
              frames.size() * per_frame);
  out += R"({"started_at":")";
  out += StartedAt.FormatRFC3339();
  out += R"(","completed_at":")";
  out += CompletedAt.FormatRFC3339();
  out += R"(","exchange":)";
  AppendExchange(out, Exchange);
  out += R"(,"frames":[)";
  nlohmann::ordered_json scratch;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i != 0) out += ',';
    // Each frame becomes an array of its own inside "frames", and all of them share one scratch
    // document.
    AppendReports(out, frames[i], scratch, Handler::replace);
  }
  out += "]}";
  return out;
}

}  // namespace qv::strategy
