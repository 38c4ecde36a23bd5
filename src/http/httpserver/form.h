// Form values of a request.
#ifndef QV_HTTP_HTTPSERVER_FORM_H_
#define QV_HTTP_HTTPSERVER_FORM_H_

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "http/httpserver/header.h"
#include "http/httpserver/server.h"

namespace qv::httpserver {

// The URL query's values and, for a form-encoded body of a POST, PUT or
// PATCH request, the body's (first); ErrInvalidFormData when either does not
// parse.
Result<Values> FormValues(const Request& r);

// A plain unsigned decimal that fits 64 bits (no sign, no blanks).
bool ParseUnsigned(std::string_view text, uint64_t& out);

}  // namespace qv::httpserver

#endif  // QV_HTTP_HTTPSERVER_FORM_H_
