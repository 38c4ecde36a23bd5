/*
 * Answers HTTP requests from file tables held in memory, and gzip-codes JSON answers made by other
 * handlers. ServeFiles turns a request path into a key, looks it up by binary search and picks the
 * plain or the .gz entry by the client's Accept-Encoding. CompressJSON applies the same
 * Accept-Encoding test, but codes the finished body itself at request time. A missing index.html
 * or icon aborts the process, while a request path that names no entry is an ordinary 404.
 */
#include "11_remote/remote/static/static.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "01_vocab/stringutil/ascii.h"
#include "11_remote/remote/static/embedded.h"

namespace qv::staticfs {

namespace {

[[noreturn]] void Fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

// Needs files in byte order of path, as the binary search would otherwise miss entries that exist.
// The result points into the table; null means absent.
const std::string_view* Find(std::span<const EmbeddedFile> files, std::string_view path) {
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return nullptr;
  return &it->data;
}

// Whether an Accept-Encoding value takes gzip: a "gzip" (or "*") coding
// whose weight is not zero.
bool TakesGzip(std::string_view accept) {
  // For "br;q=1.0, gzip;q=0.8" the first item is passed over and the second has weight "0.8",
  // whose 8 makes it a yes. For "gzip;q=0.000, br" the weight holds just zeros and a dot, br does
  // not match, and the answer is no.
  while (!accept.empty()) {
    std::size_t comma = accept.find(',');
    std::string_view item = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    std::size_t semi = item.find(';');
    std::string_view coding = stringutil::TrimHTTPSpace(item.substr(0, semi));
    if (!stringutil::EqualFoldASCII(coding, "gzip") && coding != "*") continue;
    if (semi == std::string_view::npos) return true;
    std::string_view params = stringutil::TrimHTTPSpace(item.substr(semi + 1));
    if (params.size() >= 2 && (params[0] == 'q' || params[0] == 'Q') && params[1] == '=') {
      std::string_view q = stringutil::TrimHTTPSpace(params.substr(2));
      // "0", "0.", "0.0", "0.00", "0.000" refuse; any other weight takes it.
      if (!q.empty() && q.find_first_not_of("0.") == std::string_view::npos && q[0] == '0')
        continue;
    }
    return true;
  }
  return false;
}

// data gzip-coded; nothing when zlib fails.
std::optional<std::string> Gzip(std::string_view data) {
  z_stream z{};
  // 15 window bits, +16 for the gzip wrapper; level 6 is zlib's default
  // balance, the answers are made per request.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // deflateBound is an upper limit on the coded size, so the one Z_FINISH call below has room to
  // end the stream; the string is then cut to the bytes written.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  // CompressJSON turns away bodies above 0xffffffff, so this cast keeps the full size.
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::string_view CacheControl(std::string_view path) {
  if (path == "index.html") return "no-cache";
  if (path.starts_with("assets/")) return "public, max-age=31536000, immutable";
  return "public, max-age=86400";
}

}  // namespace

const std::string_view* FindWebFile(std::string_view path) { return Find(WebFiles(), path); }

std::string_view ContentType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  };
  std::size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // The last path part alone is searched, so "a.b/c" has no extension. The whole extension is
  // compared, which keeps ".woff" and ".woff2" apart.
  std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = base.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (stringutil::EqualFoldASCII(e, ext)) return type;
    }
  }
  return "application/octet-stream";
}

httpserver::Handler ServeFiles() {
  if (!FindWebFile("index.html")) Fatal("static file access error: web/index.html is missing");
  return [](httpserver::ResponseWriter& w, httpserver::Request& r) {
    std::string_view path = r.path;
    while (path.starts_with('/')) path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    const std::string_view* data = FindWebFile(path);
    w.header().Set("X-Content-Type-Options", "nosniff");
    if (!data) {
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(404);
      w.Write("404 page not found\n");
      return;
    }
    w.header().Set("Content-Type", ContentType(path));
    w.header().Set("Cache-Control", CacheControl(path));
    // The build keeps a gzip copy of text files beside them.
    if (const std::string_view* gz = FindWebFile(std::string(path) + ".gz")) {
      // Set for the plain answer too, so a cache does not hand one client's coding to another.
      w.header().Set("Vary", "Accept-Encoding");
      if (TakesGzip(r.header.Get("Accept-Encoding"))) {
        w.header().Set("Content-Encoding", "gzip");
        data = gz;
      }
    }
    w.WriteHeader(200);
    if (r.method != "HEAD") w.Write(*data);
  };
}

std::string_view SystrayIcon() {
  const std::string_view* icon = Find(IconFiles(), "icon.ico");
  if (!icon) Fatal("systray icon error: icons/icon.ico is missing");
  return *icon;
}

httpserver::Middleware CompressJSON(std::size_t min_bytes) {
  return [min_bytes](httpserver::Handler next) -> httpserver::Handler {
    return
        [min_bytes, next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r) {
          // The handler runs to its end first; the checks and changes below work on the body the
          // writer has collected.
          next(w, r);
          if (w.hijacked() || w.body().size() < min_bytes) return;
          // An exact match: a type with a charset parameter is left as it is.
          if (w.header().Get("Content-Type") != "application/json" ||
              w.header().Has("Content-Encoding")) {
            return;
          }
          // uInt bounds what one deflate call takes.
          if (w.body().size() > 0xffffffffu) return;
          // Comes before the client's Accept-Encoding is looked at, as the plain answer varies
          // too. Add leaves room for a Vary the handler set.
          w.header().Add("Vary", "Accept-Encoding");
          if (!TakesGzip(r.header.Get("Accept-Encoding"))) return;
          auto coded = Gzip(w.body());
          // A failed coding, or one that is no smaller, leaves the plain body without a
          // Content-Encoding.
          if (!coded || coded->size() >= w.body().size()) return;
          w.header().Set("Content-Encoding", "gzip");
          w.ReplaceBody(std::move(*coded));
        };
  };
}

}  // namespace qv::staticfs
