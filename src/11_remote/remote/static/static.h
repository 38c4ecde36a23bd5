// The dashboard's files (the web/ folder the dashboard build makes) and the
// tray icon, as the program image holds them.
//
// ServeFiles is a plain file server over the dashboard folder: "/" serves
// index.html, any other path the file of that name, and a path that names no
// file gets the file server's own 404 (a text answer, not the API's JSON).
// Answers carry the content type of the file's extension and a cache policy:
// index.html is revalidated on every load, the files under assets/ (their
// names carry a content hash) are kept for a year, anything else for a day.
// Nothing reaches the file system, so no path can leave the folder.
//
// (The package is named staticfs: "static" is a keyword.)
//
// Thread safety: everything here reads constant data.
#ifndef QV_11_REMOTE_REMOTE_STATIC_STATIC_H_
#define QV_11_REMOTE_REMOTE_STATIC_STATIC_H_

#include <cstddef>
#include <string_view>

#include "05_http/httpserver/request.h"

namespace qv::staticfs {

// The file server over web/. The program stops with "static file access
// error: ..." when the build put no index.html there.
httpserver::Handler ServeFiles();

// The bytes of icons/icon.ico; the program stops with "systray icon error:
// ..." when the build put none there.
std::string_view SystrayIcon();

// The content of a dashboard file by its path below web/; null when absent.
const std::string_view* FindWebFile(std::string_view path);

// The content type for a file name by its extension
// ("application/octet-stream" when unknown).
std::string_view ContentType(std::string_view name);

// Sends the JSON answers of the handlers it wraps gzip-compressed to the
// clients whose Accept-Encoding takes gzip, as the dashboard's files are:
// answers of min_bytes or more, not already coded, when compressing saves
// bytes. Such answers say "Vary: Accept-Encoding" either way.
httpserver::Middleware CompressJSON(std::size_t min_bytes = 1024);

}  // namespace qv::staticfs

#endif  // QV_11_REMOTE_REMOTE_STATIC_STATIC_H_
