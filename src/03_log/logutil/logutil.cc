/*
 * Derives loggers for components and for interrupted work, and turns foreign text output into
 * debug records.
 */
#include "03_log/logutil/logutil.h"

#include "02_util/ctxutil/ctxutil.h"

namespace qv::logutil {

Logger Component(std::string_view name, const Logger& logger) {
  return logger.With({{"component", name}});
}

Logger NoContextLogger(const qv::Error& err, const Logger& logger) {
  if (ctxutil::IsInterrupted(err)) return Logger::Nop();
  return logger;
}

size_t DebugWriter::Write(std::string_view bytes) const {
  if (!logger_.Enabled(Level::kDebug)) return bytes.size();
  std::string text;
  text.reserve(bytes.size());
  for (char c : bytes) {
    if (c != '\n') text.push_back(c);
  }
  // Matching runs on the text without line feeds, so "E\nOF" is also dropped by "EOF".
  for (const auto& ex : exclude_) {
    if (text.find(ex) != std::string::npos) return bytes.size();
  }
  logger_.Debug(text);
  return bytes.size();
}

LineLogger DebugWriter::StdLogger() const {
  // The lambda holds a copy of the writer and may outlive it.
  return [w = *this](std::string_view line) { w.Write(line); };
}

}  // namespace qv::logutil
