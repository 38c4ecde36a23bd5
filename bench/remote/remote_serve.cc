// A remote access server for load tests from outside (wrk): real databases
// in a temporary folder, a user holding every bit, an active paper exchange
// and 10,000 recorded orders. Prints {"port","cookie"} as one line, then
// serves until standard input closes. QV_IO_THREADS sets the HTTP server's
// I/O threads (its default when unset).
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "01_vocab/base/ids.h"
#include "11_remote/remote/remotetest/env.h"

int main() {
  using namespace qv;
  // Errors only, as the engine logs by default.
  std::size_t io_threads = 0;
  if (const char* v = std::getenv("QV_IO_THREADS")) io_threads = std::strtoul(v, nullptr, 10);
  remote::testing::Env env(remote::testing::EnvOptions{.verbosity = 0, .io_threads = io_threads});
  if (!env.server) return 1;
  env.market->symbols = {asset::Symbol("BTC", "USDT")};
  if (env.exchanges->ActivateByID(Context(), env.AddPaperConfig("paper"))) return 1;
  exchutil::Identity identity = env.exchanges->ActiveConfig()->Identity;
  Time now = Now();
  for (int i = 0; i < 10000; ++i) {
    order::Order o;
    o.ID = NewSortableID();
    o.Identity = identity;
    o.ExternalID = "ex-" + std::to_string(i);
    o.Symbol = asset::Symbol("BTC", "USDT");
    o.Side = i % 2 ? exchutil::Side::kBuy : exchutil::Side::kSell;
    o.Price = Decimal::MustParse("64000.5");
    o.TotalQuantity = Decimal::MustParse("0.25");
    o.FilledQuantity = Decimal::MustParse("0.25");
    o.Cancelled = false;
    o.Manual = i % 7 == 0;
    o.PlacedAt = now.Add(-i * kSecond);
    o.AcceptedAt = o.PlacedAt;
    o.ClosedAt = o.PlacedAt.Add(kSecond);
    if (Error err = env.system->CreateOrder(Context(), o)) {
      std::cerr << err.Text() << "\n";
      return 1;
    }
  }
  std::string cookie = env.CookieWith(user::Permissions::kMax);
  std::cout << nlohmann::json{{"port", env.port()}, {"cookie", cookie}}.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
