// The registry of outcome kinds: the "type" keyword of an outcome object
// (read trimmed and lower-cased) chooses the decoder of its kind, and the
// same keyword of a report object the report decoder.
//
// A kind registers itself from its own file, at start-up:
//
//   namespace {
//   const outcome::Registration kRegistered(outcome::kind::kCustom, &DecodeCustom,
//                                           &DecodeCustomReport);
//   }
//
// The decoders take the whole JSON object ("type" and unknown keys are
// theirs to ignore), must not throw, and return a fresh record (an outcome
// with a new instance id). The kind files live in the qv_outcome library,
// which its consumers link as a whole archive so that every registration
// runs.
//
// Thread safety: registrations happen before concurrent use (at start-up);
// lookups may run from any task.
#ifndef QV_INTERNAL_ENGINE_STRATEGY_OUTCOME_REGISTRY_H_
#define QV_INTERNAL_ENGINE_STRATEGY_OUTCOME_REGISTRY_H_

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/engine/strategy/outcome/outcome.h"

namespace qv::outcome {

// 400 "unknown type": a missing or unregistered "type".
extern const qv::Error ErrUnknownType;

using OutcomeDecoder = Result<OutcomePtr> (*)(const nlohmann::json& obj);
using ReportDecoder = Result<ReportPtr> (*)(const nlohmann::json& obj);

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The process-wide registry that FromJSON and ReportFromJSON use.
  static Registry& Default();

  // Adds a kind under its canonical (lower-case) keyword. A keyword that is
  // not canonical, taken already, or given without both decoders fails.
  qv::Error Register(std::string keyword, OutcomeDecoder decode, ReportDecoder decode_report);

  // The outcome of a JSON object: 400 "invalid outcome" for anything but an
  // object, 400 "invalid type" for a "type" that is not a text,
  // ErrUnknownType, or the kind decoder's own error.
  Result<OutcomePtr> Decode(const nlohmann::json& obj) const;
  // The report of a JSON object: a non-empty "error" always gives an error
  // report (of that keyword, with a plain error of that text, so never an
  // interrupted one); otherwise as Decode, with the kind's report decoder
  // (400 "invalid report" for anything but an object, 400 "invalid error"
  // for a non-text "error").
  Result<ReportPtr> DecodeReport(const nlohmann::json& obj) const;

  // The registered keywords, ascending.
  std::vector<std::string> Keywords() const;

 private:
  struct Entry {
    OutcomeDecoder decode;
    ReportDecoder decode_report;
  };
  std::optional<Entry> Find(std::string_view keyword) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> kinds_;
};

// Registers a kind with the default registry when constructed; a failing
// registration is a programming error and aborts the program at start-up.
class Registration {
 public:
  Registration(std::string keyword, OutcomeDecoder decode, ReportDecoder decode_report);
};

// Decoding through the default registry.
Result<OutcomePtr> FromJSON(const nlohmann::json& obj);
Result<ReportPtr> ReportFromJSON(const nlohmann::json& obj);

}  // namespace qv::outcome

#endif  // QV_INTERNAL_ENGINE_STRATEGY_OUTCOME_REGISTRY_H_
