// The registry of outcome kinds (see stratutil/kind_registry.h).
//
// A kind registers itself from its own file, at start-up, under a name of
// its own (the files of a package may share one translation unit):
//
//   namespace {
//   const outcome::Registration kCustomRegistration(outcome::kind::kCustom, &DecodeCustom,
//                                                   &DecodeCustomReport);
//   }
//
// The kind files live in the qv_outcome library, which its consumers link as a
// whole archive so that every registration runs.
#ifndef QV_07_STRATEGY_STRATEGY_OUTCOME_REGISTRY_H_
#define QV_07_STRATEGY_STRATEGY_OUTCOME_REGISTRY_H_

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "01_vocab/base/error.h"
#include "07_strategy/strategy/outcome/outcome.h"
#include "07_strategy/strategy/stratutil/kind_registry.h"

namespace qv::outcome {

using stratutil::ErrUnknownType;

class Registry : public stratutil::KindRegistry<OutcomePtr, ReportPtr, ReportError> {
 public:
  Registry() : KindRegistry("outcome") {}

  // The process-wide registry that FromJSON and ReportFromJSON use.
  static Registry& Default();
};

using OutcomeDecoder = Registry::NodeDecoder;
using ReportDecoder = Registry::ReportDecoder;

// Registers a kind with the default registry when constructed; a failing
// registration is a programming error and aborts the program at start-up.
class Registration {
 public:
  Registration(std::string keyword, OutcomeDecoder decode, ReportDecoder decode_report) {
    stratutil::MustRegister(
        Registry::Default().Register(std::move(keyword), decode, decode_report));
  }
};

// Decoding through the default registry.
Result<OutcomePtr> FromJSON(const nlohmann::json& obj);
Result<ReportPtr> ReportFromJSON(const nlohmann::json& obj);

}  // namespace qv::outcome

#endif  // QV_07_STRATEGY_STRATEGY_OUTCOME_REGISTRY_H_
