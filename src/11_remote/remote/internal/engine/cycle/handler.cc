#include "11_remote/remote/internal/engine/cycle/handler.h"

#include <nlohmann/json.hpp>

#include "02_util/errutil/status_error.h"
#include "02_util/jsonutil/compact.h"
#include "02_util/jsonutil/parse.h"
#include "04_sql/sqlutil/document.h"
#include "05_http/httpserver/extract.h"
#include "05_http/httpserver/query.h"
#include "05_http/httpserver/respond.h"
#include "11_remote/remote/internal/page.h"

namespace qv::remote::cycles {

const Error ErrSessionNotStarted =
    errutil::NewStatus(404, "engine cycle execution session not started");

namespace {

// The report's snapshot keeps the configuration as the engine ran it,
// Telegram token included; answers show that Telegram is set, not the token.
void BlankToken(nlohmann::ordered_json& report) {
  if (!report.is_object()) return;
  nlohmann::ordered_json* node = &report;
  for (const char* key : {"snapshot", "config", "scheme", "scouts", "telegram"}) {
    auto it = node->find(key);
    if (it == node->end() || !it->is_object()) return;
    node = &*it;
  }
  if (auto it = node->find("token"); it != node->end() && it->is_string()) *it = "";
}

// As the answer writes a value: invalid UTF-8 becomes U+FFFD.
std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

constexpr std::string_view kTokenPath[] = {"snapshot", "config",   "scheme",
                                           "scouts",   "telegram", "token"};

// Appends the report as the tree's dump would write it. A stored report in
// the writer's compact form (as the engine stores it) is copied with only
// the token blanked; any other goes through the tree.
Error AppendReport(std::string& out, const std::string& bytes) {
  jsonutil::TextSpan token;
  if (jsonutil::IsCompactDump(bytes, kTokenPath, &token)) {
    if (token.found && bytes[token.begin] == '"') {
      out.append(bytes, 0, token.begin);
      out += "\"\"";
      out.append(bytes, token.begin + token.size);
    } else {
      out += bytes;
    }
    return Error();
  }
  auto report = jsonutil::Parse<nlohmann::ordered_json>(bytes);
  if (report.is_discarded()) return NewError("cannot read the stored cycle report");
  BlankToken(report);
  out += Dump(report);
  return Error();
}

// What an item shows in place of a stored report that does not read.
std::string ReportError(const Error& err) {
  std::string text = "cannot read the stored cycle report";
  if (err) text += ": " + err.Text();
  return text;
}

}  // namespace

nlohmann::ordered_json CoreToJSON(const cycle::Core& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = c.ID;
  j["session_id"] = c.SessionID;
  j["number"] = c.Number;
  j["started_at"] = c.StartedAt.FormatRFC3339();
  j["completed_at"] = c.CompletedAt.FormatRFC3339();
  return j;
}

Result<nlohmann::ordered_json> CycleToJSON(const cycle::Cycle& c) {
  nlohmann::ordered_json j = CoreToJSON(c);
  if (c.Report) {
    auto bytes = c.Report->Value();
    nlohmann::ordered_json report;
    if (bytes) report = jsonutil::Parse<nlohmann::ordered_json>(*bytes);
    if (!bytes || report.is_discarded()) {
      j["report"] = nullptr;
      j["report_error"] = ReportError(bytes ? Error() : bytes.error());
      return j;
    }
    BlankToken(report);
    j["report"] = std::move(report);
  }
  return j;
}

Error AppendCycleText(std::string& out, const cycle::Cycle& c) {
  std::string core = Dump(CoreToJSON(c));
  if (!c.Report) {
    out += core;
    return Error();
  }
  core.pop_back();  // the closing brace
  out += core;
  // One report that does not read fails alone: its item says so.
  auto unreadable = [&](const Error& err) {
    nlohmann::ordered_json why = ReportError(err);
    out += ",\"report\":null,\"report_error\":";
    out += Dump(why);
    out += '}';
    return Error();
  };
  // A report read from the store is used where it lies; Value would copy it.
  const auto* raw = dynamic_cast<const sqlutil::RawDocument*>(c.Report.get());
  const std::string* text = raw ? raw->CheckedText() : nullptr;
  Result<std::string> bytes = std::string();
  if (!text) {
    bytes = c.Report->Value();
    if (!bytes) return unreadable(bytes.error());
    text = &*bytes;
  }
  const std::size_t mark = out.size();
  out += ",\"report\":";
  if (AppendReport(out, *text)) {
    out.resize(mark);
    return unreadable(Error());
  }
  out += '}';
  return Error();
}

Handler::Handler(logutil::Logger log, std::shared_ptr<cycle::DB> db,
                 std::shared_ptr<cycle::Info> info)
    : log_(std::move(log)), db_(std::move(db)), info_(std::move(info)) {}

void Handler::FetchActive(httpserver::ResponseWriter& w, httpserver::Request&) {
  cycle::ActiveCycle a = info_->Active();
  if (a.SessionID == cycle::kZeroID) return httpserver::RespondError(w, ErrSessionNotStarted, log_);
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["session_id"] = a.SessionID;
  j["number"] = a.Number;
  j["started_at"] = a.StartedAt.FormatRFC3339();
  httpserver::Respond(w, j, 200, log_);
}

void Handler::FetchByID(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto id = httpserver::ExtractTargetID(r);
  if (!id) return httpserver::RespondError(w, id.error(), log_);
  auto c = db_->FetchEngineCycleByID(r.ctx, *id);
  if (!c) return httpserver::RespondError(w, c.error(), log_);
  // Written as the page writes its items: the tree's dump, without the tree.
  std::string body;
  if (Error err = AppendCycleText(body, *c)) {
    return httpserver::Respond(w, Result<nlohmann::ordered_json>(Fail(err)), 200, log_);
  }
  httpserver::RespondJSONText(w, std::move(body));
}

void Handler::FetchMany(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto q = httpserver::ParseQuery(r);
  if (!q) return httpserver::RespondError(w, q.error(), log_);
  auto page = db_->FetchManyEngineCycles(r.ctx, *q);
  if (!page) return httpserver::RespondError(w, page.error(), log_);
  // Written as text: a page of reports runs to megabytes, and building
  // each stored report's tree only to write it out again costs most of
  // the answer.
  std::string body = "{\"cycles\":[";
  bool first = true;
  for (const cycle::Cycle& c : page->cycles) {
    if (!first) body += ',';
    first = false;
    if (Error err = AppendCycleText(body, c)) {
      return httpserver::Respond(w, Result<nlohmann::ordered_json>(Fail(err)), 200, log_);
    }
  }
  body += "],\"page_count\":";
  body += std::to_string(page->page_count);
  body += '}';
  httpserver::RespondJSONText(w, std::move(body));
}

void Handler::Count(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto n = db_->CountEngineCycles(r.ctx);
  if (!n) return httpserver::RespondError(w, n.error(), log_);
  httpserver::Respond(w, nlohmann::ordered_json{{"count", *n}}, 200, log_);
}

void Handler::BindStart(std::shared_ptr<wsserver::Topic> topic) {
  info_->OnStart([topic](const Context& ctx, const std::string& session_id, uint64_t number,
                         const Time& started_at) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["session_id"] = session_id;
    j["number"] = number;
    j["started_at"] = started_at.FormatRFC3339();
    topic->Publish(ctx, j);
  });
}

void Handler::BindCompletion(std::shared_ptr<wsserver::Topic> topic) {
  info_->OnCompletion([topic](const Context& ctx, const cycle::Core& core) {
    topic->Publish(ctx, CoreToJSON(core));
  });
}

}  // namespace qv::remote::cycles
