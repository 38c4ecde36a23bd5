/*
 * Names, compares and tears down generic TOML values. Comparison and teardown both walk nested
 * tables and arrays with a heap-allocated list of pending work, so nesting depth does not use up
 * the call stack.
 */
#include "02_util/toml/value.h"

#include <utility>
#include <vector>

namespace qv::toml {

std::string_view Value::KindName() const {
  // Indexed by the variant's alternative, so the order must follow Value::Variant: int64_t is
  // alternative 4 and gives "integer".
  static constexpr std::string_view kNames[] = {
      "nothing", "table",    "array",          "string",     "integer",    "float",
      "boolean", "datetime", "datetime-local", "date-local", "time-local", "number"};
  return kNames[v_.index()];
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    // Equal indexes guarantee that the GetIf calls on y below return non-null.
    if (x->v_.index() != y->v_.index()) return false;
    if (const auto* tx = x->GetIf<Value::Table>()) {
      const auto& ty = *y->GetIf<Value::Table>();
      if (tx->size() != ty.size()) return false;
      // Both maps are sorted and equally long, so walking them in step pairs up equal keys.
      for (auto ix = tx->begin(), iy = ty.begin(); ix != tx->end(); ++ix, ++iy) {
        if (ix->first != iy->first) return false;
        pending.emplace_back(&ix->second, &iy->second);
      }
    } else if (const auto* ax = x->GetIf<Value::Array>()) {
      const auto& ay = *y->GetIf<Value::Array>();
      if (ax->size() != ay.size()) return false;
      for (size_t i = 0; i < ax->size(); i++) pending.emplace_back(&(*ax)[i], &ay[i]);
    } else if (!(x->v_ == y->v_)) {
      return false;
    }
  }
  return true;
}

void Value::DestroyMembers() noexcept {
  // Members that hold members of their own move to a list of pending
  // values; each is emptied the same way before it is destroyed, so no
  // destructor ever runs more than one level below another.
  std::vector<Value> pending;
  auto detach = [&pending](Variant& v) {
    if (auto* t = std::get_if<Table>(&v)) {
      for (auto& member : *t) {
        if (member.second.HasMembers()) pending.push_back(std::move(member.second));
      }
    } else if (auto* a = std::get_if<Array>(&v)) {
      for (Value& element : *a) {
        if (element.HasMembers()) pending.push_back(std::move(element));
      }
    }
  };
  detach(v_);
  while (!pending.empty()) {
    // Moved out before detach runs, since detach appends to pending and may reallocate it.
    Value v = std::move(pending.back());
    pending.pop_back();
    detach(v.v_);
  }
}

}  // namespace qv::toml
