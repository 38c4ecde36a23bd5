/*
 * Converts topic texts to their parts and back. ParseTopic lets one regular expression judge the
 * whole text first, so the splitting after it can rely on the separators being in place.
 */
#include "05_http/wsutil/topic.h"

#include <re2/re2.h>

namespace qv::wsutil {

const Error ErrInvalidTopicFormat = NewError("invalid topic format");

namespace {

// Compiled once, on first use. The closing [^.] takes a character of its own, so a path needs at
// least two: "a@bc" matches, "a@b" does not.
const RE2& TopicPattern() {
  static const RE2 pattern(R"(^([a-zA-Z0-9-]+~|)[a-zA-Z0-9-]+@(([a-zA-Z0-9-{}_]\.?))+[^.]$)");
  return pattern;
}

}  // namespace

std::string Topic::String() const {
  std::string out;
  std::size_t size = Descriptor.size() + 1 + Operation.size() + 1 + Path.size();
  for (const auto& seg : Path) size += seg.size();
  out.reserve(size);
  if (!Descriptor.empty()) {
    out += Descriptor;
    out += '~';
  }
  out += Operation;
  out += '@';
  for (std::size_t i = 0; i < Path.size(); ++i) {
    if (i > 0) out += '.';
    out += Path[i];
  }
  return out;
}

Result<Topic> ParseTopic(std::string_view text) {
  // The tilde needs its own test because the pattern's last character may be anything but a dot,
  // which would let "a@bc~" through.
  if (text.empty() || text.back() == '~' ||
      !RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), TopicPattern())) {
    return Fail(ErrInvalidTopicFormat);
  }
  Topic topic;
  // The grammar allows at most one "~", and only after the descriptor.
  std::string_view rest = text;
  if (auto tilde = text.find('~'); tilde != std::string_view::npos) {
    topic.Descriptor = std::string(text.substr(0, tilde));
    rest = text.substr(tilde + 1);
  }
  std::size_t at = rest.find('@');  // present: the grammar requires it
  topic.Operation = std::string(rest.substr(0, at));
  std::string_view path = rest.substr(at + 1);
  // Drops a second "@" and what follows, so "a@bc@" keeps the path "bc".
  path = path.substr(0, path.find('@'));
  while (true) {
    std::size_t dot = path.find('.');
    topic.Path.emplace_back(path.substr(0, dot));
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return topic;
}

}  // namespace qv::wsutil
