/*
 * Checks the texts and codes of connector errors, then walks a placeholder configuration through
 * its two states: switched off it refuses to build an adapter, switched on it builds one that
 * offers nothing.
 */
#include "06_records/exchutil/adapter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "02_util/errutil/status_error.h"
#include "06_records/exchutil/placeholder.h"

namespace qv::exchutil {
namespace {

TEST(AdapterTest, NewHTTPError) {
  Error e = NewHTTPError("binance", "", 404);
  EXPECT_EQ(errutil::Code(e), 404);
  EXPECT_EQ(e.Text(), "binance: Not Found");
  Error kept = NewHTTPError("binance", "Invalid symbol.", 400);
  EXPECT_EQ(kept.Text(), "binance: Invalid symbol.");
  EXPECT_EQ(errutil::Code(kept), 400);
  // Outside text is never a format.
  EXPECT_EQ(NewHTTPError("custom", "{} %s", 502).Text(), "custom: {} %s");
}

TEST(PlaceholderTest, OffersNothing) {
  PlaceholderConfig off;
  EXPECT_EQ(off.Type(), "__placeholder__");
  // An Error converts to true when it holds a failure, so this expects validation to pass even
  // while Produce refuses.
  EXPECT_FALSE(off.Validate());
  EXPECT_EQ(*off.MarshalJSON(), R"({"success":false,"type":"__placeholder__"})");
  EXPECT_EQ(off.Produce({}).error(), ErrPlaceholderNotUsable);
  // Comparing with an empty Error shows that no status is attached, so no HTTP code can be read
  // from it.
  EXPECT_EQ(errutil::FindStatus(ErrPlaceholderNotUsable), Error());  // no status

  auto on = PlaceholderConfigFromJSON(
      nlohmann::json::parse(R"({"success":true,"type":"__placeholder__"})"));
  // Stops the test here on failure, because the lines below dereference the result.
  ASSERT_TRUE(on.has_value());
  EXPECT_EQ(*on->MarshalJSON(), R"({"success":true,"type":"__placeholder__"})");
  auto adapter = on->Produce({});
  ASSERT_TRUE(adapter.has_value());
  Adapter& ex = **adapter;
  Context ctx;
  EXPECT_EQ(ex.Init(ctx), ErrPlaceholderNotUsable);
  EXPECT_EQ(ex.Close(), ErrPlaceholderNotUsable);
  EXPECT_EQ(ex.AccountInfo(ctx).error(), ErrPlaceholderNotUsable);
  EXPECT_EQ(ex.Positions(ctx).error(), ErrPlaceholderNotUsable);
  EXPECT_EQ(ex.Candles(ctx, {}).error(), ErrPlaceholderNotUsable);
  EXPECT_EQ(ex.Tickers(ctx, {}).error(), ErrPlaceholderNotUsable);
  EXPECT_EQ(ex.Orders(ctx, {}).error(), ErrPlaceholderNotUsable);
  EXPECT_EQ(ex.PlaceOrder(ctx, {}).error(), ErrPlaceholderNotUsable);
  EXPECT_EQ(ex.CancelOrder(ctx, {}), ErrPlaceholderNotUsable);
  // Symbols, Intervals and Traits have no way to return an error, so they answer with empty values
  // instead.
  EXPECT_TRUE(ex.Symbols()->empty());
  EXPECT_TRUE(ex.Intervals()->empty());
  EXPECT_EQ(ex.Traits(), Traits());

  // The member must be a boolean; the text "yes" is refused, not converted.
  EXPECT_EQ(PlaceholderConfigFromJSON(nlohmann::json::parse(R"({"success":"yes"})")).error().Text(),
            "invalid success");
}

}  // namespace
}  // namespace qv::exchutil
