/*
 * Serves the stored log records over HTTP, one by id, a queried page or a total, and passes newly
 * written ones on to a WebSocket topic. The three request methods share one shape: read the input
 * if there is any, ask the database under the request's context, and return at the first error, so
 * that one request gets one answer. BindWrite stands apart from requests and only connects the
 * write event to the topic.
 */
#include "11_remote/remote/internal/log/handler.h"

#include <nlohmann/json.hpp>

#include "05_http/httpserver/extract.h"
#include "05_http/httpserver/query.h"
#include "05_http/httpserver/respond.h"
#include "11_remote/remote/internal/page.h"

namespace qv::remote::logs {

Handler::Handler(logutil::Logger log, std::shared_ptr<log::DB> db,
                 std::shared_ptr<log::WriteEvent> events)
    : log_(std::move(log)), db_(std::move(db)), events_(std::move(events)) {}

void Handler::FetchByID(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto id = httpserver::ExtractTargetID(r);
  if (!id) return httpserver::RespondError(w, id.error(), log_);
  auto l = db_->FetchLogByID(r.ctx, *id);
  if (!l) return httpserver::RespondError(w, l.error(), log_);
  httpserver::Respond(w, log::ToJSON(*l), 200, log_);
}

void Handler::FetchMany(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto q = httpserver::ParseQuery(r);
  if (!q) return httpserver::RespondError(w, q.error(), log_);
  auto page = db_->FetchManyLogs(r.ctx, *q);
  if (!page) return httpserver::RespondError(w, page.error(), log_);
  httpserver::Respond(w,
                      PageJSON("logs", page->logs, page->page_count,
                               [](const log::Log& l) { return log::ToJSON(l); }),
                      200, log_);
}

void Handler::Count(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto n = db_->CountLogs(r.ctx);
  if (!n) return httpserver::RespondError(w, n.error(), log_);
  httpserver::Respond(w, nlohmann::ordered_json{{"count", *n}}, 200, log_);
}

void Handler::BindWrite(std::shared_ptr<wsserver::Topic> topic) {
  // The callback holds its own reference to the topic and nothing of this handler, so it does not
  // depend on the handler's lifetime.
  events_->OnWrite(
      [topic](const Context& ctx, const log::Log& l) { topic->Publish(ctx, log::ToJSON(l)); });
}

}  // namespace qv::remote::logs
