/*
 * Checks the file handler and the tray icon against the source tree. Get runs the handler on a
 * request built in memory, with no socket, and SourceFile reads the matching file from disk, so
 * served bytes can be compared with source bytes. The tests need QV_SOURCE_DIR to name the source
 * root.
 */
#include "static/static.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace qv::staticfs {
namespace {

struct Answer {
  int status;
  std::string content_type;
  std::string cache;
  std::string body;
};

Answer Get(std::string path, std::string method = "GET") {
  httpserver::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  httpserver::ResponseWriter w;
  ServeFiles()(w, r);
  return {w.status(), std::string(w.header().Get("Content-Type")),
          std::string(w.header().Get("Cache-Control")), w.body()};
}

// Binary mode keeps the comparison byte for byte. A file that cannot be opened gives an empty
// string.
std::string SourceFile(const std::string& rel) {
  std::ifstream in(std::string(std::getenv("QV_SOURCE_DIR")) + "/src/static/" + rel,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(StaticTest, TheShellIsServedAtTheRoot) {
  Answer root = Get("/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(root.cache, "no-cache");
  EXPECT_EQ(root.body, SourceFile("web/index.html"));
  EXPECT_NE(root.body.find("<title>Vennisholt - Quorvane</title>"), std::string::npos);
  EXPECT_NE(root.body.find(R"(<div id="app"></div>)"), std::string::npos);
  EXPECT_EQ(Get("/index.html").body, root.body);
  // HEAD: the same headers, no body.
  Answer head = Get("/", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.content_type, root.content_type);
  EXPECT_TRUE(head.body.empty());
}

TEST(StaticTest, NamesOutsideTheFolderAreTheFileServers404) {
  // A folder is not listed, ".." cannot climb out, and names count from inside web, so
  // /web/index.html misses although /index.html is served.
  for (const char* path : {"/nope.js", "/assets/", "/../CMakeLists.txt", "/web/index.html",
                           "/icons/icon.ico", "/static.cc"}) {
    Answer a = Get(path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.content_type, "text/plain; charset=utf-8") << path;
    EXPECT_EQ(a.body, "404 page not found\n") << path;
  }
}

TEST(StaticTest, ContentTypesByExtension) {
  // The case of the extension does not matter, and a dot in a folder name starts no extension:
  // "a.b/c" falls back just as "README" does.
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
  EXPECT_EQ(icon, SourceFile("icons/icon.ico"));
  ASSERT_GE(icon.size(), 6u);
  // The explicit length 4 keeps the zero bytes; without it the view would end at the first one and
  // be empty.
  EXPECT_EQ(icon.substr(0, 4), std::string_view("\0\0\1\0", 4));  // an icon resource
}

}  // namespace
}  // namespace qv::staticfs
