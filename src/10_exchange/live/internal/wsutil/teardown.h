// The teardown every live connector's Close does for each stream
// connection it holds: the event broker's hooks go first, so that no new
// wish reaches the keeper; then the keeper is told that nothing is wanted
// any more (owed only to a run that starts before the client closes; the
// closed connection ends the rest anyway) and closed, and the client last.
//
//   live::wsutil::TearDownStream(stream->hooks, *stream->keeper, *stream->client);
//
// Thread safety: as the keeper's and the client's Close; call it once per
// connection, from the task that took the connection out of the connector.
#ifndef QV_10_EXCHANGE_LIVE_INTERNAL_WSUTIL_TEARDOWN_H_
#define QV_10_EXCHANGE_LIVE_INTERNAL_WSUTIL_TEARDOWN_H_

#include <vector>

#include "06_records/exchutil/events.h"
#include "10_exchange/live/internal/wsutil/sub_client.h"

namespace qv::live::wsutil {

// Keeper is SoloSubKeeper or GroupedSubKeeper. Runs and clears hooks.
template <typename Keeper>
void TearDownStream(std::vector<exchutil::Unsubscribe>& hooks, Keeper& keeper, SubClient& client) {
  for (exchutil::Unsubscribe& remove : hooks) remove();
  hooks.clear();
  keeper.UnsubscribeAll();
  keeper.Close();
  client.Close();
}

}  // namespace qv::live::wsutil

#endif  // QV_10_EXCHANGE_LIVE_INTERNAL_WSUTIL_TEARDOWN_H_
