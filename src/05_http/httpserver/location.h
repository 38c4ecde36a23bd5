// Location headers of created records.
//
// Location(pattern) gives the responses of the wrapped routes a Location
// header: "template:" followed by the pattern when it holds "{loc}", else
// the pattern itself. A create handler's reply fills the template through a
// LocationHeader callback; an error reply drops it. A template that no reply
// filled is dropped too, so a client never sees "template:".
//
// Thread safety: the middleware keeps no state beyond its pattern.
#ifndef QV_05_HTTP_HTTPSERVER_LOCATION_H_
#define QV_05_HTTP_HTTPSERVER_LOCATION_H_

#include <functional>
#include <string>
#include <string_view>

#include "05_http/httpserver/header.h"
#include "05_http/httpserver/request.h"

namespace qv::httpserver {

// Runs on the header map with the status code about to be written.
using ResponseHeader = std::function<void(Header& header, int code)>;

Middleware Location(std::string pattern);

// Fills the template with value (with an empty value for codes of 400 and
// above), then applies ProcessLocation.
ResponseHeader LocationHeader(std::string value);

// A templated Location gets every "{loc}" replaced by value, or is deleted
// when value is empty; any other Location is set to value.
void ProcessLocation(Header& header, std::string_view value);

}  // namespace qv::httpserver

#endif  // QV_05_HTTP_HTTPSERVER_LOCATION_H_
