/*
 * Maps a kind's keyword to its pair of decoders and uses that table to turn JSON into outcomes and
 * reports. Registration objects fill the default registry during start-up; later decoding reads
 * the keyword, looks up the entry and calls the matching decoder. A shared mutex guards the table,
 * held exclusively to add a kind and shared to read. No decoder runs under the lock.
 */
#include "internal/engine/strategy/outcome/registry.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/engine/strategy/stratutil/json_reader.h"
#include "internal/engine/strategy/stratutil/text.h"
#include "util/errutil/status_error.h"

namespace qv::outcome {

namespace jr = stratutil::jsonread;

const qv::Error ErrUnknownType = errutil::NewStatus(400, "unknown type");

Registry& Registry::Default() {
  // A local static is created on first use, so Registration objects in other source files can
  // reach it whatever order their static initialization runs in.
  static Registry registry;
  return registry;
}

qv::Error Registry::Register(std::string keyword, OutcomeDecoder decode,
                             ReportDecoder decode_report) {
  // A keyword must equal its own normalized form: "custom" passes, while "Custom" or " custom"
  // fails. Lookups use the normalized form, so any other entry would never be found.
  if (keyword.empty() || stratutil::Keyword(keyword) != keyword) {
    return qv::Errorf("outcome kind keyword {:?} is not canonical", keyword);
  }
  if (decode == nullptr || decode_report == nullptr) {
    return qv::Errorf("outcome kind {:?} lacks a decoder", keyword);
  }
  std::unique_lock lock(mu_);
  // An existing entry is left unchanged, so the first registration stands. The keyword is copied
  // in, not moved, because the error text below still needs it.
  auto [it, inserted] = kinds_.try_emplace(keyword, Entry{decode, decode_report});
  if (!inserted) return qv::Errorf("outcome kind {:?} is registered twice", keyword);
  return {};
}

std::optional<Registry::Entry> Registry::Find(std::string_view keyword) const {
  std::shared_lock lock(mu_);
  auto it = kinds_.find(keyword);
  if (it == kinds_.end()) return std::nullopt;
  // Returns a copy of the entry, so the caller can use the decoders after the lock is released.
  return it->second;
}

Result<OutcomePtr> Registry::Decode(const nlohmann::json& obj) const {
  Result<std::string> keyword = jr::ReadKind(obj, "outcome");
  if (!keyword) return Fail(keyword.error());
  std::optional<Entry> e = Find(*keyword);
  if (!e) return Fail(ErrUnknownType);
  Result<OutcomePtr> outcome = e->decode(obj);
  // A decoder that succeeds with a null pointer is treated as an unknown type, so a successful
  // result always holds an outcome.
  if (outcome && *outcome == nullptr) return Fail(ErrUnknownType);
  return outcome;
}

Result<ReportPtr> Registry::DecodeReport(const nlohmann::json& obj) const {
  Result<std::string> keyword = jr::ReadKind(obj, "report");
  if (!keyword) return Fail(keyword.error());
  std::string error_text;
  // The error text is read before the kind is looked up, so a failed report of a kind that is not
  // registered can still be decoded.
  if (qv::Error err = jr::ReadString(obj, "error", &error_text)) return Fail(err);
  if (!error_text.empty()) {
    return std::make_shared<ReportError>(
        stratutil::Error(*std::move(keyword), qv::NewError(std::move(error_text))));
  }
  std::optional<Entry> e = Find(*keyword);
  if (!e) return Fail(ErrUnknownType);
  Result<ReportPtr> report = e->decode_report(obj);
  if (report && *report == nullptr) return Fail(ErrUnknownType);
  return report;
}

std::vector<std::string> Registry::Keywords() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(kinds_.size());
  // The map is ordered by key, which gives the ascending order without a sort.
  for (const auto& [k, _] : kinds_) out.push_back(k);
  return out;
}

Registration::Registration(std::string keyword, OutcomeDecoder decode,
                           ReportDecoder decode_report) {
  // Runs while static objects are being constructed, where no caller could receive an error, so
  // the message goes to stderr and the program stops.
  if (qv::Error err = Registry::Default().Register(std::move(keyword), decode, decode_report)) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    std::abort();
  }
}

Result<OutcomePtr> FromJSON(const nlohmann::json& obj) { return Registry::Default().Decode(obj); }

Result<ReportPtr> ReportFromJSON(const nlohmann::json& obj) {
  return Registry::Default().DecodeReport(obj);
}

}  // namespace qv::outcome
