// The files compiled into the program image: the dashboard folder web/ and
// the tray folder icons/, generated from the source folders at build time.
//
// Thread safety: constant data.
#ifndef QV_11_REMOTE_REMOTE_STATIC_EMBEDDED_H_
#define QV_11_REMOTE_REMOTE_STATIC_EMBEDDED_H_

#include <span>
#include <string_view>

namespace qv::staticfs {

struct EmbeddedFile {
  std::string_view path;  // relative to its folder, "/"-separated ("assets/index.js")
  std::string_view data;
};

// In byte order of their paths.
std::span<const EmbeddedFile> WebFiles();
std::span<const EmbeddedFile> IconFiles();

}  // namespace qv::staticfs

#endif  // QV_11_REMOTE_REMOTE_STATIC_EMBEDDED_H_
