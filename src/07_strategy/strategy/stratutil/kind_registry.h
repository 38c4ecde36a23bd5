// The registry of node kinds (tools, outcomes): the "type" keyword of a node
// object (read trimmed and lower-cased) chooses the decoder of its kind, and
// the same keyword of a report object the report decoder.
//
// The decoders take the whole JSON object ("type" and unknown keys are
// theirs to ignore), must not throw, and return a fresh record (a node with
// a new instance id).
//
// Thread safety: registrations happen before concurrent use (at start-up,
// or at the start of a test); lookups may run from any task.
#ifndef QV_07_STRATEGY_STRATEGY_STRATUTIL_KIND_REGISTRY_H_
#define QV_07_STRATEGY_STRATEGY_STRATUTIL_KIND_REGISTRY_H_

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "01_vocab/base/error.h"
#include "07_strategy/strategy/stratutil/json_reader.h"
#include "07_strategy/strategy/stratutil/report.h"
#include "07_strategy/strategy/stratutil/text.h"

namespace qv::stratutil {

// 400 "unknown type": a missing or unregistered "type".
extern const qv::Error ErrUnknownType;

// Aborts the program with err's text when err is set: a kind that cannot
// register is a programming error found at start-up.
void MustRegister(const qv::Error& err);

// NodePtr and ReportPtr are the kind's shared record pointers; ErrorReport
// is the report type built from a stratutil::Error.
template <class NodePtr, class ReportPtr, class ErrorReport>
class KindRegistry {
 public:
  using NodeDecoder = Result<NodePtr> (*)(const nlohmann::json& obj);
  using ReportDecoder = Result<ReportPtr> (*)(const nlohmann::json& obj);

  // noun names the node in messages ("tool", "outcome").
  explicit KindRegistry(std::string_view noun) : noun_(noun) {}
  KindRegistry(const KindRegistry&) = delete;
  KindRegistry& operator=(const KindRegistry&) = delete;

  // Adds a kind under its canonical (lower-case) keyword. A keyword that is
  // not canonical, taken already, or given without both decoders fails.
  qv::Error Register(std::string keyword, NodeDecoder decode, ReportDecoder decode_report) {
    if (keyword.empty() || Keyword(keyword) != keyword) {
      return qv::Errorf("{} kind keyword {:?} is not canonical", noun_, keyword);
    }
    if (decode == nullptr || decode_report == nullptr) {
      return qv::Errorf("{} kind {:?} lacks a decoder", noun_, keyword);
    }
    std::unique_lock lock(mu_);
    auto [it, inserted] = kinds_.try_emplace(std::move(keyword), Entry{decode, decode_report});
    if (!inserted) return qv::Errorf("{} kind {:?} is registered twice", noun_, it->first);
    return {};
  }

  // The node of a JSON object: 400 "invalid <noun>" for anything but an
  // object, 400 "invalid type" for a "type" that is not a text,
  // ErrUnknownType, or the kind decoder's own error.
  Result<NodePtr> Decode(const nlohmann::json& obj) const {
    Result<std::string> keyword = jsonread::ReadKind(obj, noun_);
    if (!keyword) return Fail(keyword.error());
    std::optional<Entry> e = Find(*keyword);
    if (!e) {
      // A word no kind has is the member's fault; a missing one the node's.
      return Fail(keyword->empty() ? ErrUnknownType : jsonread::AtKey(obj, "type", ErrUnknownType));
    }
    Result<NodePtr> node = e->decode(obj);
    if (node && *node == nullptr) return Fail(ErrUnknownType);
    return node;
  }

  // The report of a JSON object: a non-empty "error" always gives an error
  // report (of that keyword, with a plain error of that text, so never an
  // interrupted one); otherwise as Decode, with the kind's report decoder
  // (400 "invalid report" for anything but an object, 400 "invalid error"
  // for a non-text "error").
  Result<ReportPtr> DecodeReport(const nlohmann::json& obj) const {
    Result<std::string> keyword = jsonread::ReadKind(obj, "report");
    if (!keyword) return Fail(keyword.error());
    std::string error_text;
    if (qv::Error err = jsonread::ReadString(obj, "error", &error_text)) return Fail(err);
    if (!error_text.empty()) {
      return std::make_shared<ErrorReport>(
          Error(*std::move(keyword), qv::NewError(std::move(error_text))));
    }
    std::optional<Entry> e = Find(*keyword);
    if (!e) return Fail(ErrUnknownType);
    Result<ReportPtr> report = e->decode_report(obj);
    if (report && *report == nullptr) return Fail(ErrUnknownType);
    return report;
  }

  // The registered keywords, ascending.
  std::vector<std::string> Keywords() const {
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    out.reserve(kinds_.size());
    for (const auto& [k, _] : kinds_) out.push_back(k);
    return out;
  }

 private:
  struct Entry {
    NodeDecoder decode;
    ReportDecoder decode_report;
  };

  std::optional<Entry> Find(std::string_view keyword) const {
    std::shared_lock lock(mu_);
    auto it = kinds_.find(keyword);
    if (it == kinds_.end()) return std::nullopt;
    return it->second;
  }

  std::string_view noun_;
  // Guards kinds_.
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> kinds_;
};

}  // namespace qv::stratutil

#endif  // QV_07_STRATEGY_STRATEGY_STRATUTIL_KIND_REGISTRY_H_
