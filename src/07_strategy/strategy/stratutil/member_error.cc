#include "07_strategy/strategy/stratutil/member_error.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

namespace qv::stratutil {

qv::Error At(std::string segment, qv::Error err) {
  if (!err) return err;
  // Only the outermost record is extended: a path error deeper in a chain
  // belongs to another document (one the decoder read on its own).
  if (const auto* m = dynamic_cast<const MemberError*>(err.get())) {
    std::vector<std::string> path;
    path.reserve(m->path().size() + 1);
    path.push_back(std::move(segment));
    path.insert(path.end(), m->path().begin(), m->path().end());
    return qv::Error(std::make_shared<MemberError>(std::move(path), m->cause()));
  }
  return qv::Error(
      std::make_shared<MemberError>(std::vector<std::string>{std::move(segment)}, std::move(err)));
}

std::vector<std::string> MemberPath(const qv::Error& err) {
  if (const auto* m = err.As<MemberError>()) return m->path();
  return {};
}

nlohmann::json FieldErrorsJSON(const qv::Error& err) {
  const auto* m = err.As<MemberError>();
  if (m == nullptr || m->path().empty()) return nullptr;
  nlohmann::json out = m->cause().Text();
  for (auto it = m->path().rbegin(); it != m->path().rend(); ++it) {
    nlohmann::json level = nlohmann::json::object();
    level[*it] = std::move(out);
    out = std::move(level);
  }
  return out;
}

}  // namespace qv::stratutil
