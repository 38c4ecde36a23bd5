/*
 * Builds chains and trees of error records and searches them. A plain record holds a text and at
 * most one cause, while an aggregate holds a list of members. The searches visit a record, then
 * its members recursively, then its cause, so the first match in that order wins. The base
 * record's empty cause and empty member list are what let a walk end.
 */
#include "01_vocab/base/error.h"

#include <fmt/format.h>

namespace qv {

Error ErrorRecord::Unwrap() const { return Error(); }
std::span<const Error> ErrorRecord::Members() const { return {}; }

Error Error::Unwrap() const { return record_ ? record_->Unwrap() : Error(); }

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty handle; the loop below could not report that, as it
  // never runs for one.
  if (!target) return !record_;
  for (Error cur = *this; cur; cur = cur.Unwrap()) {
    if (cur.record_ == target.record_) return true;
    for (const Error& member : cur.record_->Members()) {
      if (member.Is(target)) return true;
    }
  }
  return false;
}

namespace error_internal {
// The probe has already cast to the wanted kind, so As can turn the void pointer straight back
// into that type.
const void* FindKind(const Error& err, const void* (*probe)(const ErrorRecord*)) {
  for (Error cur = err; cur; cur = cur.Unwrap()) {
    if (const void* found = probe(cur.get())) return found;
    for (const Error& member : cur.get()->Members()) {
      if (const void* found = FindKind(member, probe)) return found;
    }
  }
  return nullptr;
}
Error FindHandle(const Error& err, const void* (*probe)(const ErrorRecord*)) {
  for (Error cur = err; cur; cur = cur.Unwrap()) {
    if (probe(cur.get())) return cur;
    for (const Error& member : cur.get()->Members()) {
      if (Error found = FindHandle(member, probe)) return found;
    }
  }
  return Error();
}
}  // namespace error_internal

namespace {

class PlainError final : public ErrorRecord {
 public:
  PlainError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override {
    if (!cause_) return text_;
    // Recursion puts the outermost text first: "load" around "open" around "denied" gives "load:
    // open: denied".
    return text_ + ": " + cause_.Text();
  }
  Error Unwrap() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

}  // namespace

Error NewError(std::string text) {
  return Error(std::make_shared<PlainError>(std::move(text), Error()));
}

// An empty cause still yields a non-empty error, so test the cause before wrapping.
Error WrapError(Error cause, std::string text) {
  return Error(std::make_shared<PlainError>(std::move(text), std::move(cause)));
}

std::string AggregateError::Text() const {
  std::string out = errors_.size() == 1 ? std::string("1 error occurred:")
                                        : fmt::format("{} errors occurred:", errors_.size());
  out += '\n';
  for (const Error& e : errors_) {
    out += "\t* ";
    out += e.Text();
    out += '\n';
  }
  out += '\n';
  return out;
}

Error AppendErrors(Error base, std::span<const Error> errs) {
  std::vector<Error> all;
  auto add = [&all](const Error& e) {
    if (!e) return;
    // Only the outermost record is checked and its members are not expanded further, so a wrapped
    // or nested aggregate stays one entry.
    if (const auto* agg = dynamic_cast<const AggregateError*>(e.get())) {
      for (const Error& m : agg->errors()) {
        if (m) all.push_back(m);
      }
    } else {
      all.push_back(e);
    }
  };
  add(base);
  for (const Error& e : errs) add(e);
  if (all.empty()) return Error();
  return Error(std::make_shared<AggregateError>(std::move(all)));
}

Error AppendErrors(Error base, std::initializer_list<Error> errs) {
  return AppendErrors(std::move(base), std::span<const Error>(errs.begin(), errs.size()));
}

}  // namespace qv
