/*
 * Builds status errors and reduces other errors to them. The constructors meet in NewStatus, which
 * takes a missing message from the StatusText table. Detect compares an error with the known
 * sentinels before it looks for a status error on the chain, so the order of its tests decides the
 * result. Combine works across sibling errors instead of along one chain.
 */
#include "02_util/errutil/status_error.h"

#include "01_vocab/base/context.h"
#include "01_vocab/stringutil/ascii.h"
#include "02_util/validation/errors.h"

namespace qv::errutil {

const Error ErrNotFound = NewStatus(404, "not found");
// Detect recognises these by identity, so another error with the same text does not match. They
// are set during dynamic initialisation; a static initialiser in another source file can't count
// on them.
const Error ErrNoRows = NewError("sql: no rows in result set");
const Error ErrSessionUnauthorized = NewError("unauthorized");
const Error ErrNoCookie = NewError("http: named cookie not present");

std::string StatusError::Text() const {
  if (!cause_) return message_;
  // A cause that is a status error adds its own cause the same way, so the text runs from the
  // outermost error inwards.
  return message_ + ": " + cause_.Text();
}

// The phrases are literals, so the view never dangles. They also serve as default messages through
// LowerStatusText: rewording one changes error texts.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // Codes without a case, such as 306 or 599, end here. NewPlain(599) then has an empty message,
    // since the fallback in NewStatus finds the same empty text.
    default:
      return "";
  }
}

std::string LowerStatusText(int code) { return stringutil::ToASCIILower(StatusText(code)); }

Error NewStatus(int code, std::string message, Error cause,
                std::shared_ptr<const nlohmann::json> data) {
  if (message.empty()) message = LowerStatusText(code);
  return Error(
      std::make_shared<StatusError>(code, std::move(message), std::move(data), std::move(cause)));
}

Error NewPlain(int code) { return NewStatus(code, LowerStatusText(code)); }

Error FindStatus(const Error& err) { return err.Find<StatusError>(); }

int Code(const Error& err) {
  const StatusError* s = err.As<StatusError>();
  return s ? s->code() : 500;
}

std::string Message(const Error& err) {
  const StatusError* s = err.As<StatusError>();
  return s ? s->message() : std::string("internal server error");
}

Error Detect(const Error& err) {
  // Comes first so that a missing row wrapped as a 500 still gives 404. The shared error is
  // returned as it is, without err as its cause.
  if (err.Is(ErrNoRows)) return ErrNotFound;
  if (err.Is(ErrSessionUnauthorized) || err.Is(ErrNoCookie)) {
    return NewStatus(401, "unauthorized", err);
  }
  // Stands before the status lookup: a cancellation wrapped as a 400 becomes a 504. Unlike the 401
  // above, it drops err and keeps no cause.
  if (err.Is(ErrCanceled) || err.Is(ErrDeadlineExceeded)) return NewStatus(504, "gateway timeout");
  Error status = FindStatus(err);
  int code = 500;
  if (status) {
    code = static_cast<const StatusError*>(status.get())->code();
    // Below 500 the inner error itself is returned and outer wrapping is lost. From 500 up a new
    // error is made with the generic phrase and err as cause: 503 "upstream down" reads "service
    // unavailable: upstream down". An empty err also goes that way, as a 500 without a cause.
    if (code < 500) return status;
  }
  return NewStatus(code, LowerStatusText(code), err);
}

Error Combine(std::span<const Error> errs) {
  bool all_maps = true;
  bool any = false;
  for (const Error& e : errs) {
    if (!e) continue;
    any = true;
    // Looks at the record itself and not along its chain, so a validation map inside a wrapper
    // counts as mixed.
    if (!dynamic_cast<const validation::Errors*>(e.get())) all_maps = false;
  }
  if (!any) return Error();
  if (all_maps) {
    validation::Errors::Map merged;
    for (const Error& e : errs) {
      if (!e) continue;
      for (const auto& [key, value] : static_cast<const validation::Errors*>(e.get())->entries()) {
        // The later error wins a shared key: {a: e1} followed by {a: e2, b: e3} gives a = e2 and b
        // = e3. The static_cast relies on all_maps from the first pass.
        merged[key] = value;
      }
    }
    return validation::Errors::ToError(std::move(merged));
  }
  return AppendErrors(Error(), errs);
}

Error Combine(std::initializer_list<Error> errs) {
  return Combine(std::span<const Error>(errs.begin(), errs.size()));
}

}  // namespace qv::errutil
