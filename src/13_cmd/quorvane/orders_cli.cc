/*
 * Both commands open the management database, fetch the open placement intents and end in
 * FinishCommand, which gets a success flag and a closer for that database. If the database cannot
 * be opened, its error is returned at once, as there is nothing to close yet. Listing only reads,
 * while removing looks the intent up, checks that it is no longer in flight and only then closes
 * it.
 */
#include "13_cmd/quorvane/orders_cli.h"

#include <algorithm>

#include "01_vocab/base/context.h"
#include "06_records/order/tracking.h"
#include "12_engine/engine/kinds.h"
#include "13_cmd/quorvane/manage.h"

namespace qv::quorvane {
namespace {

// Captures the bare pointer and takes no ownership, so the command's own db has to stay alive
// until the closer has run.
std::shared_ptr<ioutil::Closer> IntentsDBCloser(db::DB* d) {
  return std::make_shared<ioutil::CloserFunc>([d] { return d->Close(); });
}

const char* IntentStatus(const order::Intent& i, Time now) {
  return order::InFlight(i, now) ? "in flight" : "outcome unknown";
}

}  // namespace

Error ListUnknownOrders(const SharedFlags& shared, Output& out) {
  auto db = OpenManagementDB(shared, engine::ExchangeKinds());
  if (!db) return db.error();
  auto open = (*db)->System()->FetchOpenIntents(Context(), "");
  // An empty list still counts as success; only a failed fetch ends the command as failed.
  bool ok = open.has_value();
  if (!open) {
    out.Line("The placements of unknown outcome cannot be retrieved:", open.error().Text());
  } else if (open->empty()) {
    out.Line("No placements of unknown outcome have been found.");
  } else {
    // The clock is read once, so that every entry of one listing is judged against the same
    // instant.
    const Time now = Now();
    for (const order::Intent& i : *open) {
      out.Line("---------------------");
      out.Message("- {} ({}):", i.ID, IntentStatus(i, now));
      out.Message("  - Exchange identity: {} - {}", Quote(i.Identity.Type),
                  Quote(i.Identity.Codename));
      out.Message("  - Order: {} {} {} at {}", exchutil::SideWord(i.Side), i.Quantity.String(),
                  i.Symbol.String(), i.Price.String());
      out.Message("  - Client order ID: {}", Quote(i.client_order_id));
      out.Message("  - Created at: {}", DisplayTime(i.CreatedAt));
    }
  }
  return FinishCommand(ok, {IntentsDBCloser(db->get())});
}

Error RemoveUnknownOrder(const SharedFlags& shared, const std::string& id, Output& out) {
  auto db = OpenManagementDB(shared, engine::ExchangeKinds());
  if (!db) return db.error();
  auto& sys = *(*db)->System();
  // Each return after the opening goes through here, so the database is handed to FinishCommand on
  // refusals too.
  auto finish = [&](bool ok) { return FinishCommand(ok, {IntentsDBCloser(db->get())}); };

  auto open = sys.FetchOpenIntents(Context(), "");
  if (!open) {
    out.Message("The {} placement cannot be dismissed: {}", id, open.error().Text());
    return finish(false);
  }
  auto it =
      std::find_if(open->begin(), open->end(), [&](const order::Intent& i) { return i.ID == id; });
  if (it == open->end()) {
    out.Message("No placement of unknown outcome has the ID {}.", id);
    return finish(false);
  }
  // This has to come before CloseIntent: an intent closed as never placed while its reply is under
  // way could turn out to have been placed after all.
  if (order::InFlight(*it, Now())) {
    out.Message("The {} placement is still in flight: its reply may yet come.", id);
    return finish(false);
  }
  if (Error err = sys.CloseIntent(Context(), id, order::kIntentNotPlaced, "")) {
    out.Message("The {} placement cannot be dismissed: {}", id, err.Text());
    return finish(false);
  }
  out.Message("The {} placement has been dismissed as never placed.", id);
  return finish(true);
}

}  // namespace qv::quorvane
