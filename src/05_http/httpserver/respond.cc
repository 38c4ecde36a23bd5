#include "05_http/httpserver/respond.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "02_util/errutil/status_error.h"
#include "03_log/logutil/recover.h"
#include "05_http/httpserver/errors.h"

namespace qv::httpserver {

namespace {

using HeaderSpan = std::span<const ResponseHeader>;

HeaderSpan Span(Headers h) { return HeaderSpan(h.begin(), h.size()); }

void RunHeaders(ResponseWriter& w, HeaderSpan headers, int code) {
  for (const ResponseHeader& h : headers) {
    if (h) h(w.header(), code);
  }
}

// The encoding failed: the intended reply is replaced by a bare 500, which
// must not carry what the intended reply's callbacks would have added.
void EncodingFailed(ResponseWriter& w, const Error& err, const logutil::Logger& log,
                    HeaderSpan headers) {
  logutil::CriticalSkipFrames(err, 2, log).Msg("cannot marshal response");
  RunHeaders(w, headers, 500);
  w.header().Del("Location");
  w.WriteHeader(500);
}

void WriteJSON(ResponseWriter& w, const nlohmann::ordered_json& data, int code,
               const logutil::Logger& log, HeaderSpan headers) {
  std::string body;
  try {
    // Invalid UTF-8 in a text becomes U+FFFD rather than failing the reply.
    body = data.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return EncodingFailed(w, Errorf("json: {}", e.what()), log, headers);
  }
  RunHeaders(w, headers, code);
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(code);
  w.WriteOwned(std::move(body));
}

void DeleteLocation(Header& h, int) { h.Del("Location"); }

// The reply of RespondError and RespondSuppressedError; returns the code.
int WriteError(ResponseWriter& w, const Error& err, const logutil::Logger& log, Headers headers) {
  std::vector<ResponseHeader> all(headers.begin(), headers.end());
  all.emplace_back(&DeleteLocation);  // an error reply never carries a Location
  Error detected = errutil::Detect(err);
  int code = errutil::Code(detected);
  WriteJSON(w, ErrorBody(detected), code, log, all);
  return code;
}

}  // namespace

void RespondJSONText(ResponseWriter& w, std::string text) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.WriteOwned(std::move(text));
}

nlohmann::ordered_json ErrorBody(const Error& detected) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["message"] = errutil::Message(detected);
  if (const auto* s = detected.As<errutil::StatusError>();
      s && s->data() && s->data()->is_object() && !s->data()->empty()) {
    body["data"] = *s->data();
  }
  return body;
}

void Respond(ResponseWriter& w, int code, const logutil::Logger&, Headers headers) {
  RunHeaders(w, Span(headers), code);
  w.WriteHeader(code);
}

void Respond(ResponseWriter& w, const nlohmann::ordered_json& data, int code,
             const logutil::Logger& log, Headers headers) {
  WriteJSON(w, data, code, log, Span(headers));
}

void Respond(ResponseWriter& w, const Result<nlohmann::ordered_json>& data, int code,
             const logutil::Logger& log, Headers headers) {
  if (!data) return EncodingFailed(w, data.error(), log, Span(headers));
  WriteJSON(w, *data, code, log, Span(headers));
}

void RespondError(ResponseWriter& w, const Error& err, const logutil::Logger& log,
                  Headers headers) {
  int code = WriteError(w, err, log, headers);
  if (code >= 500) logutil::CriticalSkipFrames(err, 2, log).Msg("internal server error");
}

void RespondSuppressedError(ResponseWriter& w, const Error& err, const logutil::Logger& log,
                            Headers headers) {
  WriteError(w, err, log, headers);
}

Middleware Recoverer(const logutil::Logger& log) {
  return [log](Handler next) -> Handler {
    return [log, next](ResponseWriter& w, Request& r) {
      // The plan is made only once there is a fault to recover from: a
      // request that is answered pays for none of it. The fault is thrown
      // again to the recovery, which sees it as it would have here.
      try {
        next(w, r);
      } catch (...) {
        std::exception_ptr fault = std::current_exception();
        auto plan = logutil::NewRecoveryPlan("cannot handle request")
                        .LocalFields({{"url", r.target}})
                        .BeforeSendFunc([&] {
                          // A reply already under way is left as it is.
                          if (!w.written()) RespondSuppressedError(w, errutil::NewPlain(500), log);
                        });
        logutil::Recover(plan, log, [&] { std::rethrow_exception(fault); });
      }
    };
  };
}

Handler NotFound(const logutil::Logger& log) {
  return [log](ResponseWriter& w, Request&) { RespondError(w, errutil::ErrNotFound, log); };
}

Handler MethodNotAllowed(const logutil::Logger& log) {
  return [log](ResponseWriter& w, Request&) { RespondError(w, ErrMethodNotAllowed, log); };
}

RejectHandler SessionReject(const logutil::Logger& log) {
  return [log](ResponseWriter& w, Request&, const Error& err) { RespondError(w, err, log); };
}

}  // namespace qv::httpserver
