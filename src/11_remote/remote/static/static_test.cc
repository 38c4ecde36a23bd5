/*
 * Checks the embedded dashboard files, the tray icon and the JSON compression without a network.
 * Get puts a request and a writer straight through ServeFiles and copies out what the answer
 * holds, and the tests compare that with bytes read from the build folder on disk. The program
 * image and QV_DASHBOARD_DIR must therefore come from the same build. The last test wraps a small
 * handler in CompressJSON and decodes the result with Gunzip.
 */
#include "11_remote/remote/static/static.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qv::staticfs {
namespace {

// Copies of what the writer held, since the writer ends with Get. A header that was not set reads
// as empty.
struct Answer {
  int status;
  std::string content_type;
  std::string cache;
  std::string body;
  std::string encoding;
  std::string vary;
};

Answer Get(std::string path, std::string method = "GET", std::string accept_encoding = "") {
  httpserver::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  if (!accept_encoding.empty()) r.header.Set("Accept-Encoding", accept_encoding);
  httpserver::ResponseWriter w;
  ServeFiles()(w, r);
  return {w.status(),
          std::string(w.header().Get("Content-Type")),
          std::string(w.header().Get("Cache-Control")),
          w.body(),
          std::string(w.header().Get("Content-Encoding")),
          std::string(w.header().Get("Vary"))};
}

// Binary mode keeps line ends as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The dashboard folder the build made.
std::string Built(const std::string& rel) {
  return FileBytes(std::string(QV_DASHBOARD_DIR) + "/" + rel);
}

TEST(StaticTest, TheShellIsServedAtTheRoot) {
  Answer root = Get("/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(root.cache, "no-cache");
  EXPECT_EQ(root.body, Built("index.html"));
  EXPECT_NE(root.body.find("<title>Vennisholt - Quorvane</title>"), std::string::npos);
  EXPECT_NE(root.body.find(R"(<div id="app"></div>)"), std::string::npos);
  EXPECT_EQ(Get("/index.html").body, root.body);
  // HEAD: the same headers, no body.
  Answer head = Get("/", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.content_type, root.content_type);
  EXPECT_TRUE(head.body.empty());
}

// Get sends no Accept-Encoding here, so the plain bytes are expected; the .gz copies are walked as
// well and are served under their own names.
TEST(StaticTest, EveryBuiltFileIsServedAsItIs) {
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(QV_DASHBOARD_DIR)) {
    if (!entry.is_regular_file()) continue;
    std::string rel = std::filesystem::relative(entry.path(), QV_DASHBOARD_DIR).generic_string();
    Answer a = Get("/" + rel);
    EXPECT_EQ(a.status, 200) << rel;
    EXPECT_EQ(a.body, FileBytes(entry.path().string())) << rel;
    EXPECT_EQ(a.content_type, ContentType(rel)) << rel;
    if (rel.starts_with("assets/")) {
      EXPECT_EQ(a.cache, "public, max-age=31536000, immutable") << rel;
    }
    ++files;
  }
  // Keeps an empty or nearly empty folder from passing with little checked.
  EXPECT_GT(files, 3);  // index.html, favicon.svg, a script, a style sheet, fonts
}

// Browsers that take gzip get the build's compressed copy of the text
// files (the script, the style sheet, the page); the others the file as it
// is. Either way the answer says it varies with Accept-Encoding.
TEST(StaticTest, TextFilesGoCompressedWhereTheBrowserTakesGzip) {
  // The script's name carries a hash that changes with its content, so it is found by its two
  // ends; the .js ending leaves out the .js.gz copy.
  std::string script;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(QV_DASHBOARD_DIR) + "/assets")) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("index-") && name.ends_with(".js")) script = "assets/" + name;
  }
  ASSERT_FALSE(script.empty());
  for (const std::string& path : {script, std::string("index.html")}) {
    const std::string plain = Built(path), packed = Built(path + ".gz");
    // Built gives an empty string for a missing copy, which would pass the size check below.
    ASSERT_FALSE(packed.empty()) << path;
    EXPECT_LT(packed.size(), plain.size()) << path;
    struct Case {
      std::string accept;
      bool gzip;
    };
    // Covers a gzip item behind another one, the wildcard, a missing header, zero weights in two
    // spellings, and "x-gzip", which must not match on a part of the name.
    for (const Case& c :
         {Case{"gzip, deflate, br", true}, Case{"br;q=1.0, gzip;q=0.8", true}, Case{"*", true},
          Case{"", false}, Case{"identity", false}, Case{"gzip;q=0", false},
          Case{"gzip;q=0.000, br", false}, Case{"x-gzip", false}}) {
      Answer a = Get("/" + path, "GET", c.accept);
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.vary, "Accept-Encoding") << path;
      EXPECT_EQ(a.encoding, c.gzip ? "gzip" : "") << path << " " << c.accept;
      EXPECT_EQ(a.body, c.gzip ? packed : plain) << path << " " << c.accept;
      EXPECT_EQ(a.content_type, ContentType(path));
    }
  }
  // The fonts are compressed already: no copy, no Vary.
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(QV_DASHBOARD_DIR) + "/assets")) {
    if (entry.path().extension() != ".woff2") continue;
    Answer a = Get("/assets/" + entry.path().filename().string(), "GET", "gzip");
    EXPECT_EQ(a.encoding, "");
    EXPECT_EQ(a.vary, "");
  }
}

// The path is just compared with the names in the web table, so ".." has no meaning there.
// "/assets/" is a folder and has no entry, "/web/index.html" repeats the folder the names are
// relative to, and the icon sits in a table that ServeFiles does not search.
TEST(StaticTest, NamesOutsideTheFolderAreTheFileServers404) {
  for (const char* path : {"/nope.js", "/assets/", "/../CMakeLists.txt", "/web/index.html",
                           "/icons/icon.ico", "/static.cc"}) {
    Answer a = Get(path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.content_type, "text/plain; charset=utf-8") << path;
    EXPECT_EQ(a.body, "404 page not found\n") << path;
  }
}

// ".WOFF" checks that case is ignored, and "a.b/c" that a dot in a folder name is no extension.
TEST(StaticTest, ContentTypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"assets/index-86bf5b35.js", "text/javascript; charset=utf-8"},
      {"assets/index-89d40c61.css", "text/css; charset=utf-8"},
      {"favicon.svg", "image/svg+xml"},
      {"assets/inter-latin-400-normal.woff2", "font/woff2"},
      {"assets/inter-latin-400-normal.WOFF", "font/woff"},
      {"icon.ico", "image/x-icon"},
      {"README", "application/octet-stream"},
      {"a.b/c", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(ContentType(name), type) << name;
}

TEST(StaticTest, TheTrayIconIsTheIconFile) {
  std::string_view icon = SystrayIcon();
  EXPECT_EQ(icon, FileBytes(std::string(std::getenv("QV_SOURCE_DIR")) +
                            "/src/11_remote/remote/static/icons/icon.ico"));
  ASSERT_GE(icon.size(), 6u);
  // The length is given because the literal starts with a zero byte and would otherwise read as
  // empty.
  EXPECT_EQ(icon.substr(0, 4), std::string_view("\0\0\1\0", 4));  // an icon resource
}

// What a gzip text decodes to; "" when it is none.
std::string Gunzip(const std::string& coded) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "";
  std::string out;
  char buf[4096];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  z.avail_in = static_cast<uInt>(coded.size());
  int rc = Z_OK;
  // Each round yields up to 4096 bytes. The loop ends at Z_STREAM_END or on an error; a text cut
  // short ends in Z_BUF_ERROR and so gives "".
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "";
}

TEST(StaticTest, JSONAnswersGoCompressedToClientsThatTakeGzip) {
  std::string big = "[";
  for (int i = 0; i < 200; ++i) big += R"({"symbol":"BTC_USDT","price":"64000.5"},)";
  // 200 items of 40 bytes plus the 4 around them make 8004 bytes, well over the default minimum of
  // 1024. The closing {} follows the last comma, so the text stays valid JSON.
  big += "{}]";
  struct Case {
    std::string what, accept, content_type, body, encoding;
  } cases[] = {
      {"gzip taken", "gzip, deflate, br", "application/json", big, "gzip"},
      {"any coding", "*", "application/json", big, "gzip"},
      {"no Accept-Encoding", "", "application/json", big, ""},
      {"gzip refused", "gzip;q=0, br", "application/json", big, ""},
      {"small answer", "gzip", "application/json", R"({"a":1})", ""},
      {"not JSON", "gzip", "text/plain", big, ""},
  };
  for (const Case& c : cases) {
    httpserver::Request r;
    r.method = "GET";
    r.path = "/api/x";
    if (!c.accept.empty()) r.header.Set("Accept-Encoding", c.accept);
    httpserver::ResponseWriter w;
    CompressJSON()([&](httpserver::ResponseWriter& w2, httpserver::Request&) {
      w2.header().Set("Content-Type", c.content_type);
      // 201 is not the usual 200, so the test sees that the wrapper keeps the handler's status.
      w2.WriteHeader(201);
      w2.Write(c.body);
    })(w, r);
    EXPECT_EQ(w.status(), 201) << c.what;
    EXPECT_EQ(w.header().Get("Content-Encoding"), c.encoding) << c.what;
    if (c.encoding.empty()) {
      EXPECT_EQ(w.body(), c.body) << c.what;
    } else {
      EXPECT_LT(w.body().size(), c.body.size() / 4) << c.what;
      EXPECT_EQ(Gunzip(w.body()), c.body) << c.what;
    }
    // Type and size decide this, not the client: the refused case varies, the 7-byte and
    // text/plain ones do not.
    bool varies = c.content_type == "application/json" && c.body.size() >= 1024;
    EXPECT_EQ(w.header().Get("Vary"), varies ? "Accept-Encoding" : "") << c.what;
  }
}

}  // namespace
}  // namespace qv::staticfs
