// The lists a strategy holds: its nodes (tools, outcomes) and their reports,
// decoded from and written to JSON arrays, one element at a time.
//
// Thread safety: a node list is read-only after decoding and may run for
// several symbols at once; a report list belongs to one run.
#ifndef QV_07_STRATEGY_STRATEGY_STRATUTIL_NODE_LIST_H_
#define QV_07_STRATEGY_STRATEGY_STRATUTIL_NODE_LIST_H_

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "01_vocab/base/error.h"
#include "02_util/errutil/status_error.h"
#include "02_util/validation/error_object.h"
#include "02_util/validation/errors.h"
#include "07_strategy/strategy/stratutil/bind_input.h"
#include "07_strategy/strategy/stratutil/member_error.h"

namespace qv::stratutil {

// Decodes a JSON array, each element through decode; the first failing
// element fails the whole array, placed at its index (400 invalid for
// anything but an array).
template <class Ptr>
Result<std::vector<Ptr>> DecodeArray(const nlohmann::json& j, std::string_view invalid,
                                     Result<Ptr> (*decode)(const nlohmann::json&)) {
  if (!j.is_array()) return Fail(errutil::NewStatus(400, std::string(invalid)));
  std::vector<Ptr> list;
  list.reserve(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) {
    Result<Ptr> p = decode(j[i]);
    if (!p) return Fail(At(std::to_string(i), p.error()));
    list.push_back(*std::move(p));
  }
  return list;
}

// A read-only sequence of shared records.
template <class Ptr>
class PtrList {
 public:
  using value_type = Ptr;
  using const_iterator = typename std::vector<Ptr>::const_iterator;

  PtrList() = default;
  explicit PtrList(std::vector<Ptr> list) : list_(std::move(list)) {}

  const_iterator begin() const { return list_.begin(); }
  const_iterator end() const { return list_.end(); }
  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  const Ptr& operator[](std::size_t i) const { return list_[i]; }
  void push_back(Ptr p) { list_.push_back(std::move(p)); }
  const std::vector<Ptr>& list() const { return list_; }

 protected:
  std::vector<Ptr> list_;
};

// The reports of one run, one per node in list order; decode is the kind
// registry's report decoder.
template <class ReportPtr, Result<ReportPtr> (*Decode)(const nlohmann::json&)>
class ReportList : public PtrList<ReportPtr> {
 public:
  using PtrList<ReportPtr>::PtrList;

  // 400 "invalid reports" for anything but an array.
  static Result<ReportList> FromJSON(const nlohmann::json& j) {
    Result<std::vector<ReportPtr>> list = DecodeArray<ReportPtr>(j, "invalid reports", Decode);
    if (!list) return Fail(list.error());
    return ReportList(*std::move(list));
  }
  // The JSON array of each report's own form.
  void MarshalJSON(nlohmann::ordered_json& out) const {
    out = nlohmann::ordered_json::array();
    for (const ReportPtr& r : this->list_) {
      nlohmann::ordered_json item;
      if (r) r->MarshalJSON(item);
      out.push_back(std::move(item));
    }
  }
  // True when any report is interrupted.
  bool IsInterrupted() const {
    for (const ReportPtr& r : this->list_) {
      if (r && r->IsInterrupted()) return true;
    }
    return false;
  }
};

// The operations every node list shares. Derived names its list error in
// kInvalidList ("invalid tools"); Decode is the kind registry's decoder.
template <class Derived, class NodePtr, Result<NodePtr> (*Decode)(const nlohmann::json&)>
class NodeList : public PtrList<NodePtr> {
 public:
  using PtrList<NodePtr>::PtrList;

  // The first failing element's error fails the whole list.
  static Result<Derived> FromJSON(const nlohmann::json& j) {
    Result<std::vector<NodePtr>> list = DecodeArray<NodePtr>(j, Derived::kInvalidList, Decode);
    if (!list) return Fail(list.error());
    return Derived(*std::move(list));
  }
  // The JSON array of each node's own form; the first node that cannot be
  // written fails the whole list (out is then left as it was).
  qv::Error MarshalJSON(nlohmann::ordered_json& out) const {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const NodePtr& n : this->list_) {
      nlohmann::ordered_json item;
      if (n) {
        if (qv::Error err = n->MarshalJSON(item)) return err;
      }
      list.push_back(std::move(item));
    }
    out = std::move(list);
    return {};
  }
  // Binds the nodes in list order; stops at the first error and returns it.
  qv::Error Bind(BindInput& in) const {
    for (const NodePtr& n : this->list_) {
      if (!n) continue;
      if (qv::Error err = n->Bind(in)) return err;
    }
    return {};
  }
  // Every node's own validation; failures keyed by index ("is required" for
  // a missing node).
  qv::Error Validate() const {
    validation::Errors::Map errs;
    for (std::size_t i = 0; i < this->list_.size(); ++i) {
      const NodePtr& n = this->list_[i];
      qv::Error err = n ? n->Validate() : validation::ErrNotNilRequired.ToError();
      if (err) errs.emplace(std::to_string(i), std::move(err));
    }
    if (errs.empty()) return {};
    return validation::Errors::ToError(std::move(errs));
  }
};

}  // namespace qv::stratutil

#endif  // QV_07_STRATEGY_STRATEGY_STRATUTIL_NODE_LIST_H_
