// Market data: the product sync, candles, tickers and the best bid/ask poll.
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "02_util/errutil/status_error.h"
#include "02_util/jsonutil/parse.h"
#include "02_util/mathutil/mathutil.h"
#include "03_log/logutil/recover.h"
#include "05_http/httpclient/backoff.h"
#include "06_records/chartutil/json_fields.h"
#include "10_exchange/live/coinbase/decode.h"
#include "10_exchange/live/coinbase/exchange.h"
#include "10_exchange/live/coinbase/stream.h"

namespace qv::coinbase {

namespace jf = chartutil::json_fields;
using Json = nlohmann::json;

namespace {

// The list member key of an object: missing or null gives an empty list.
Result<const Json*> List(const Json& j, std::string_view key) {
  // Static, because the caller gets a pointer to it. Otherwise the pointer leads into j, so j must
  // outlive the use of the result.
  static const Json kEmpty = Json::array();
  if (!j.is_object()) return Fail(jf::Invalid("reply"));
  const Json* m = jf::Member(j, key);
  if (m == nullptr) return &kEmpty;
  // A member of another type is an error and not an empty list; otherwise a malformed reply would
  // pass for one without entries.
  if (!m->is_array()) return Fail(jf::Invalid(key));
  return m;
}

// A decimal member where Coinbase writes "" for a number it does not have
// (untraded and delisted products): empty reads as zero, which every user
// of these numbers takes as "not given".
Error ReadNumber(const Json& e, std::string_view key, Decimal* out) {
  // The empty text is caught before ReadDecimal sees it; all other values, and a missing member,
  // are left to ReadDecimal's own rules.
  const Json* m = jf::Member(e, key);
  if (m != nullptr && m->is_string() && m->get_ref<const std::string&>().empty()) {
    *out = Decimal();
    return Error();
  }
  return jf::ReadDecimal(e, key, out);
}

// One entry of "products". With tradable_only, the numbers of a product
// that is not tradable are never read: it is skipped whatever they hold.
Result<std::optional<RawProduct>> ParseProduct(const Json& e, bool tradable_only) {
  // There are three outcomes: a product, an empty optional for one to skip, and an error for one
  // that cannot be read. ParseProducts treats the last two differently, so they must stay apart.
  if (!e.is_object()) return Fail(jf::Invalid("products"));
  RawProduct p;
  // The braced list is evaluated in full, left to right, before the loop starts. All members are
  // thus read even after one fails, and the first error in list order is returned. The half-filled
  // product is dropped with it.
  for (Error err :
       {jf::ReadString(e, "product_id", &p.id), jf::ReadBool(e, "is_disabled", &p.is_disabled),
        jf::ReadBool(e, "cancel_only", &p.cancel_only), jf::ReadBool(e, "post_only", &p.post_only),
        jf::ReadBool(e, "trading_disabled", &p.trading_disabled),
        jf::ReadBool(e, "view_only", &p.view_only), jf::ReadString(e, "status", &p.status)}) {
    if (err) return Fail(err);
  }
  // Flags, status and aliases have to be in place before Tradable is asked below.
  Result<const Json*> aliases = List(e, "alias_to");
  if (!aliases) return Fail(aliases.error());
  for (const Json& a : **aliases) {
    if (!a.is_string()) return Fail(jf::Invalid("alias_to"));
    p.alias_to.push_back(a.get<std::string>());
  }
  // Comes before the id and number checks, so a product that is not tradable raises no warning for
  // lacking them.
  if (tradable_only && !p.Tradable()) return std::optional<RawProduct>();
  // Every request about a product names it by its id.
  if (p.id.empty()) return Fail(jf::Invalid("product_id"));
  for (Error err :
       {jf::ReadString(e, "base_currency_id", &p.base),
        jf::ReadString(e, "quote_currency_id", &p.quote),
        ReadNumber(e, "base_increment", &p.base_increment),
        ReadNumber(e, "base_min_size", &p.base_min), ReadNumber(e, "base_max_size", &p.base_max),
        ReadNumber(e, "price_increment", &p.price_increment), ReadNumber(e, "price", &p.price),
        ReadNumber(e, "price_percentage_change_24h", &p.percent_change),
        ReadNumber(e, "volume_24h", &p.volume)}) {
    if (err) return Fail(err);
  }
  return std::optional<RawProduct>(std::move(p));
}

}  // namespace

// Fails only when the list itself is unusable. An entry that cannot be read goes into bad with its
// id and error, and the rest go on. With tradable_only unset, products of any status are returned,
// which Tickers relies on.
Result<ParsedProducts> ParseProducts(const Json& j, bool tradable_only) {
  Result<const Json*> list = List(j, "products");
  if (!list) return Fail(list.error());
  ParsedProducts out;
  out.products.reserve((*list)->size());
  for (const Json& e : **list) {
    Result<std::optional<RawProduct>> p = ParseProduct(e, tradable_only);
    if (!p) {
      std::string id;
      // ParseProduct hands back only an error, so the id is read again here. It merely labels the
      // report; a failure to read it is ignored for that reason.
      if (e.is_object()) (void)jf::ReadString(e, "product_id", &id);
      // The id is text from a reply that has already proved odd, so at most 64 characters of it
      // are kept for the log.
      out.bad.emplace_back(id.substr(0, 64), p.error());
      continue;
    }
    // An empty optional is a product skipped on purpose, so it appears in neither list.
    if (*p) out.products.push_back(std::move(**p));
  }
  return out;
}

namespace {

// A Unix-seconds text ("1708336800"); a bare number is refused.
Result<Time> ReadStart(const Json& e) {
  const Json* m = jf::Member(e, "start");
  if (m == nullptr || !m->is_string()) return Fail(jf::Invalid("start"));
  const std::string& text = m->get_ref<const std::string&>();
  int64_t seconds = 0;
  // from_chars stops at the first character that does not fit, and the check of end then demands
  // that the whole text was used: "1708336800x" leaves the x over and is refused. A number too
  // large for 64 bits is reported through ec.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Fail(jf::Invalid("start"));
  }
  Time start = Time::FromUnix(seconds);
  // A well-formed number can still lie outside the times a record may hold.
  if (!chartutil::IsRecordTime(start)) return Fail(jf::Invalid("start"));
  return start;
}

}  // namespace

// All or nothing, unlike ParseProducts: one bad candle fails the reply. Left out quietly, it would
// be a missing step in the series that Candles passes to FillCandleGaps. The order of the reply is
// kept; Candles reverses it.
Result<std::vector<chartutil::Candle>> ParseCandles(const Json& j) {
  Result<const Json*> list = List(j, "candles");
  if (!list) return Fail(list.error());
  std::vector<chartutil::Candle> out;
  out.reserve((*list)->size());
  for (const Json& e : **list) {
    if (!e.is_object()) return Fail(jf::Invalid("candles"));
    chartutil::Candle c;
    Result<Time> start = ReadStart(e);
    if (!start) return Fail(start.error());
    c.OpenedAt = *start;
    for (Error err : {jf::ReadDecimal(e, "low", &c.Low), jf::ReadDecimal(e, "high", &c.High),
                      jf::ReadDecimal(e, "open", &c.Open), jf::ReadDecimal(e, "close", &c.Close),
                      jf::ReadDecimal(e, "volume", &c.Volume)}) {
      if (err) return Fail(err);
    }
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

// An empty optional means that the side has no levels, which is normal for a product without
// orders, while a malformed level is an error. The first level is used as it stands, without
// comparing it to the others.
Result<std::optional<Decimal>> FirstPrice(const Json& book, std::string_view side) {
  Result<const Json*> levels = List(book, side);
  if (!levels) return Fail(levels.error());
  if ((*levels)->empty()) return std::optional<Decimal>();
  const Json& first = (**levels)[0];
  if (!first.is_object()) return Fail(jf::Invalid(side));
  Decimal price;
  if (Error err = jf::ReadDecimal(first, "price", &price)) return Fail(err);
  return std::optional<Decimal>(price);
}

}  // namespace

// One malformed book fails the whole reply. A book with one or both sides missing is fine:
// "bids":[] leaves bid unset while ask is still filled.
Result<std::vector<PriceBook>> ParsePriceBooks(const Json& j) {
  Result<const Json*> list = List(j, "pricebooks");
  if (!list) return Fail(list.error());
  std::vector<PriceBook> out;
  out.reserve((*list)->size());
  for (const Json& e : **list) {
    if (!e.is_object()) return Fail(jf::Invalid("pricebooks"));
    PriceBook b;
    if (Error err = jf::ReadString(e, "product_id", &b.id)) return Fail(err);
    Result<std::optional<Decimal>> ask = FirstPrice(e, "asks");
    if (!ask) return Fail(ask.error());
    Result<std::optional<Decimal>> bid = FirstPrice(e, "bids");
    if (!bid) return Fail(bid.error());
    b.ask = *ask;
    b.bid = *bid;
    out.push_back(std::move(b));
  }
  return out;
}

namespace {

// A linear search, so matching every product costs products times books. The result points into
// books and is valid only while that vector is unchanged; nullptr means no book for the id.
const PriceBook* FindBook(const std::vector<PriceBook>& books, std::string_view id) {
  for (const PriceBook& b : books) {
    if (b.id == id) return &b;
  }
  return nullptr;
}

}  // namespace

// Fetches and parses first and touches the shared maps last, so a failed request or an unreadable
// list leaves the known products as they were.
Error Exchange::SyncSymbols(const Context& ctx) {
  log_.Debug("syncing symbols");
  const httpserver::Values params{{"product_type", {"SPOT"}}};
  Result<Json> j = GetJSON(httpclient::WithRetryContext(ctx, httpclient::DefaultRetry()),
                           "/products", &params, "products");
  if (!j) return j.error();
  Result<ParsedProducts> products = ParseProducts(*j, true);
  if (!products) return Undecodable("products", products.error());
  // Bad entries are only logged; the sync still succeeds with the readable ones.
  for (const auto& [id, err] : products->bad) {
    log_.Warn(err, "skipped a product that cannot be read", {{"product_id", id}});
  }

  // Taken after the request and the parsing, so that lookups do not wait for the network. Both
  // maps are updated under this one hold, which keeps symbol to id and id to symbol in step for
  // readers that take the lock.
  std::unique_lock lock(products_->mu);
  // Never cleared: a later sync adds and replaces entries only.
  for (const RawProduct& p : products->products) {
    const asset::Symbol symbol = asset::NewSymbol(p.base, p.quote);
    products_->data.insert_or_assign(symbol, SymbolData{.id = p.id,
                                                        .base_min = p.base_min,
                                                        .base_max = p.base_max,
                                                        .base_step = p.base_increment,
                                                        .price_step = p.price_increment});
    products_->by_id.insert_or_assign(p.id, symbol);
  }
  return Error();
}

// Interval and symbol are checked before a request is made, so neither an unsupported interval nor
// an unknown symbol costs a call to Coinbase.
Result<std::vector<chartutil::Candle>> Exchange::Candles(const Context& ctx,
                                                         const exchutil::CandleOptions& opts) {
  const std::string_view granularity = Granularity(opts.Interval);
  if (granularity.empty()) return Fail(chartutil::ErrInvalidInterval);
  Result<std::string> id = products_->FindProductID(opts.Symbol);
  if (!id) return Fail(id.error());
  // Fixed once, since the request range and the gap filling below must agree on the same end even
  // when it is the current time.
  const Time end = opts.EndTime.IsZero() ? Now() : opts.EndTime;
  const auto [from, to] = opts.Interval.RangeSides(opts.Limit, end, 10 * kSecond);
  const httpserver::Values params{{"end", {std::to_string(to.Unix())}},
                                  {"granularity", {std::string(granularity)}},
                                  {"start", {std::to_string(from.Unix())}}};
  const std::string path = "/products/" + *id + "/candles";
  Result<std::string> body = SendReq(ctx, "GET", path, &params, nullptr);
  if (!body) return Fail(body.error());
  Json j = jsonutil::Parse<Json>(*body);
  // The parser reports bad JSON through a discarded value, which has to be checked before
  // ParseCandles looks inside.
  if (j.is_discarded()) return Fail(NewError("invalid candles payload: invalid JSON"));
  Result<std::vector<chartutil::Candle>> candles = ParseCandles(j);
  if (!candles) return Fail(Errorf("invalid candles payload: {}", candles.error().Text()));
  // Coinbase lists the newest first.
  std::reverse(candles->begin(), candles->end());
  // Needs the candles oldest first, hence the reversal just before it.
  return chartutil::FillCandleGaps(std::move(*candles), opts.Interval, opts.Limit, end);
}

// Shared by Tickers and SyncBestBidAsk. Whether a failure is retried depends on ctx: the poll
// passes a retry context, while Tickers passes the caller's own.
Result<Json> Exchange::BestBidAsk(const Context& ctx, const httpserver::Values& params) {
  return GetJSON(ctx, "/best_bid_ask", &params, "best bid and ask");
}

// Joins two replies: price, change and volume come from the products, ask and bid from the price
// books. Without symbols no product_ids are sent and the request is not narrowed. One unknown
// symbol fails the call before anything is requested.
Result<exchutil::TickerMap> Exchange::Tickers(const Context& ctx,
                                              std::span<const asset::Symbol> symbols) {
  httpserver::Values params;
  if (!symbols.empty()) {
    auto& ids = params["product_ids"];
    for (const asset::Symbol& s : symbols) {
      Result<std::string> id = products_->FindProductID(s);
      if (!id) return Fail(id.error());
      ids.push_back(std::move(*id));
    }
  }

  // The two tasks run at the same time without a lock: each writes only its own error slot and its
  // own vector, and these are read after Wait.
  Error errs[2];
  std::vector<RawProduct> products;
  std::vector<PriceBook> books;
  {
    supervisor::Supervisor group;
    // The context handed in by the group is left unnamed and the caller's ctx is used, so both
    // requests follow the caller's cancellation.
    group.Go([&](const Context&) {
      Result<Json> j = GetJSON(ctx, "/products", &params, "products");
      if (!j) {
        errs[0] = j.error();
        return;
      }
      // The symbols were chosen by the sync: their tickers are wanted as
      // they are.
      Result<ParsedProducts> parsed = ParseProducts(*j, false);
      if (!parsed) {
        errs[0] = Undecodable("products", parsed.error());
        return;
      }
      // A product that cannot be read gives no ticker; the others do.
      products = std::move(parsed->products);
    });
    group.Go([&](const Context&) {
      Result<Json> j = BestBidAsk(ctx, params);
      if (!j) {
        errs[1] = j.error();
        return;
      }
      Result<std::vector<PriceBook>> parsed = ParsePriceBooks(*j);
      if (!parsed) {
        errs[1] = Undecodable("best bid and ask", parsed.error());
        return;
      }
      books = std::move(*parsed);
    });
    // The tasks hold references to locals of this call, so both must have ended before the results
    // are used or the call returns.
    group.Wait();
  }
  // Either failure fails the call, since half of the data would not make a full ticker. When both
  // requests fail, both errors are passed on.
  if (Error all = AppendErrors(Error(), {errs[0], errs[1]})) return Fail(all);

  exchutil::TickerMap out;
  for (const RawProduct& p : products) {
    // The reply can name products that the sync left out; they have no known symbol and so get no
    // ticker.
    Result<asset::Symbol> symbol = products_->FindSymbol(p.id);
    if (!symbol) continue;
    const PriceBook* book = FindBook(books, p.id);
    // A product without a book is left out and not returned with empty prices. A book whose sides
    // are empty does count.
    if (book == nullptr) continue;
    chartutil::Ticker t;
    t.Last = p.price;
    t.Change = mathutil::PercentToUnitChange(p.price, p.percent_change);
    t.PercentChange = p.percent_change;
    t.Volume = p.volume;
    t.Status = chartutil::TickerStatusFull;
    // An unset side leaves the field at the value a new Ticker has.
    if (book->ask) t.Ask = *book->ask;
    if (book->bid) t.Bid = *book->bid;
    out.insert_or_assign(*symbol, std::move(t));
  }
  return out;
}

// One run of the poll: collect the symbols whose tickers are wanted on the stream, ask for their
// books in one request and publish a ticker for each book found. Runs may overlap, and the run
// number keeps an older one from overwriting newer prices. Errors end here in the log, as there is
// no caller to take them.
void Exchange::SyncBestBidAsk(const Context& ctx) {
  // Numbered before the request, so that the numbers follow the order in which runs started and
  // not the order in which replies came.
  const uint64_t run = ++best_bid_ask_runs_;
  log_.Debug("syncing best bid and ask data");
  // Held as a shared pointer, so the stream stays alive here even if it is replaced meanwhile.
  // Without a stream nothing is followed.
  std::shared_ptr<Stream> stream = CurrentStream();
  if (!stream) return;
  httpserver::Values params;
  std::unordered_map<std::string, asset::Symbol> followed;
  for (const asset::Symbol& s : stream->keeper->TopicSymbols(kTickerChannel)) {
    Result<std::string> id = products_->FindProductID(s);
    // An unknown symbol is passed over, unlike in Tickers: one such topic must not cost the others
    // their prices.
    if (!id) continue;
    // The id is requested only when it was new to the map, so a symbol listed twice does not send
    // it twice.
    if (followed.emplace(*id, s).second) params["product_ids"].push_back(*id);
  }
  // Without ids Coinbase would answer for every product: nothing to ask.
  if (followed.empty()) return;

  Result<Json> j =
      BestBidAsk(httpclient::WithRetryContext(ctx, httpclient::DefaultRetry()), params);
  // Carries a failed request over into books, so that a single check below handles both kinds of
  // failure.
  Result<std::vector<PriceBook>> books =
      j ? ParsePriceBooks(*j) : Result<std::vector<PriceBook>>(Fail(j.error()));
  // Only a reply that arrived but could not be read is wrapped; the error of a failed request
  // stays as it is.
  if (j && !books) books = Fail(Undecodable("best bid and ask", books.error()));
  if (!books) {
    // A run cut short by cancellation ends quietly, since its error says nothing about Coinbase.
    if (!ctx.Done()) log_.Error(books.error(), "cannot sync best bid and ask data");
    return;
  }
  if (!events_) return;

  std::lock_guard lock(best_bid_ask_mu_);
  // Say runs 3 and 4 overlap. If 4 publishes first, the mark is 4, and run 3 then finds 3 < 4 and
  // drops its data. If 3 comes first, both publish in turn.
  if (run < best_bid_ask_published_) {
    log_.Debug("dropped best bid and ask data older than the published one");
    return;
  }
  best_bid_ask_published_ = run;
  // Publishing only queues the deliveries; under the lock, runs publish in
  // the order they started.
  for (const auto& [id, symbol] : followed) {
    const PriceBook* book = FindBook(*books, id);
    if (book == nullptr) continue;
    chartutil::Ticker t;
    // A side without levels goes out as zero, so a reader has to take zero as no price.
    t.Ask = book->ask.value_or(Decimal());
    t.Bid = book->bid.value_or(Decimal());
    // Marks the ticker as holding only ask and bid; the last price, change and volume are not set
    // here, unlike in the full tickers that Tickers returns.
    t.Status = chartutil::TickerStatusBook;
    events_->PublishTicker(symbol, t);
  }
}

}  // namespace qv::coinbase
