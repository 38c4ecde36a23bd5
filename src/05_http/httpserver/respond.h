// Replies of the HTTP edge and the middlewares the server installs.
//
// Respond writes a status code and, with data, the data as JSON.
// RespondError writes an error as the status-error body {"message", "data"}
// with the code the error carries (Detect decides: a missing record is 404,
// an expired deadline 504, an error without a status 500 showing only
// "internal server error") and reports errors of 500 and above to crash
// reporting and the error log. ResponseHeader callbacks run, in order, just
// before the status is written; an error reply never carries a Location.
//
// Thread safety: all functions may run on any number of request tasks.
#ifndef QV_05_HTTP_HTTPSERVER_RESPOND_H_
#define QV_05_HTTP_HTTPSERVER_RESPOND_H_

#include <functional>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "01_vocab/base/error.h"
#include "03_log/logutil/logger.h"
#include "05_http/httpserver/location.h"
#include "05_http/httpserver/request.h"

namespace qv::httpserver {

using Headers = std::initializer_list<ResponseHeader>;

// Status only: no body and no content type.
void Respond(ResponseWriter& w, int code, const logutil::Logger& log, Headers headers = {});
// data as the whole body, "Content-Type: application/json".
void Respond(ResponseWriter& w, const nlohmann::ordered_json& data, int code,
             const logutil::Logger& log, Headers headers = {});
// text, already JSON, as the whole body with 200 and
// "Content-Type: application/json": lists written as text, not as trees.
void RespondJSONText(ResponseWriter& w, std::string text);
// A record's JSON form that may have failed: a failure is answered as a
// failed encoding (a bare 500, reported).
void Respond(ResponseWriter& w, const Result<nlohmann::ordered_json>& data, int code,
             const logutil::Logger& log, Headers headers = {});

void RespondError(ResponseWriter& w, const Error& err, const logutil::Logger& log,
                  Headers headers = {});
// As RespondError, never logged or reported: the cause is reported elsewhere.
void RespondSuppressedError(ResponseWriter& w, const Error& err, const logutil::Logger& log,
                            Headers headers = {});

// The status-error body of an error that Detect has classified.
nlohmann::ordered_json ErrorBody(const Error& detected);

// Recovers from a fault of the rest of the chain: the client gets 500
// {"message":"internal server error"} when nothing was written yet, then the
// fault goes to crash reporting and is logged as "cannot handle request"
// with the request URL.
Middleware Recoverer(const logutil::Logger& log);
// 404 "not found" and 405 "method not allowed" as JSON.
Handler NotFound(const logutil::Logger& log);
Handler MethodNotAllowed(const logutil::Logger& log);
// The session manager's rejection handler: answers with the rejection.
using RejectHandler = std::function<void(ResponseWriter&, Request&, const Error&)>;
RejectHandler SessionReject(const logutil::Logger& log);

}  // namespace qv::httpserver

#endif  // QV_05_HTTP_HTTPSERVER_RESPOND_H_
