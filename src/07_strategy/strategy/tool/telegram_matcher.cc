// "telegram-matcher": counts the Telegram messages matched since the
// previous run and holds the count against its condition.
//
// Binding registers a matcher with the configuration's Telegram client
// under UniqueID(instance id), so each bound symbol has its own, and
// collects its removal as a clean-up: a released binding leaves nothing
// collecting messages that nobody reads. Every live run fills the patterns
// from the run's context data, gives them to the matcher and only then
// takes the matches: a pattern that no longer compiles fails the run while
// the matches stay for the next one.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "02_util/txtmatch/pattern.h"
#include "02_util/validation/validation.h"
#include "05_http/telegram/client.h"
#include "05_http/telegram/match.h"
#include "07_strategy/strategy/stratutil/context_string.h"
#include "07_strategy/strategy/stratutil/errors.h"
#include "07_strategy/strategy/stratutil/json_reader.h"
#include "07_strategy/strategy/tool/condition.h"
#include "07_strategy/strategy/tool/kinds.h"
#include "07_strategy/strategy/tool/registry.h"
#include "07_strategy/strategy/tool/tool.h"

namespace qv::tool {
namespace {

namespace jr = stratutil::jsonread;

// Shared error values, returned by validation for a pattern that does not compile and by binding
// and live runs when the input yields a null client.
const qv::Error ErrInvalidPattern = qv::NewError("invalid pattern");
const qv::Error ErrNoTelegram = qv::NewError("no telegram client");

// The result of one live run: the permit, the evaluated condition and the matches that were
// counted. The matches appear in the JSON form but are not published to the context.
class TelegramMatcherReport final : public Report {
 public:
  TelegramMatcherReport(bool permit, ConditionReport condition,
                        std::vector<telegram::Match> matches)
      : permit_(permit), condition_(std::move(condition)), matches_(std::move(matches)) {}

  bool IsInterrupted() const override { return false; }
  bool Permits() const override { return permit_; }
  void UpdateContext(const stratutil::ContextConfig& config,
                     const stratutil::ContextSetter& setter) const override {
    config.Add(setter, "permit", permit_);
    condition_.UpdateContext(config, "condition", setter);
  }
  void MarshalJSON(nlohmann::ordered_json& out) const override {
    out = nlohmann::ordered_json::object();
    out["type"] = kind::kTelegramMatcher;
    out["permit"] = permit_;
    condition_.MarshalJSON(out["condition"]);
    // Starting from an array makes a run without matches write [] rather than null.
    nlohmann::ordered_json& matches = out["matches"] = nlohmann::ordered_json::array();
    for (const telegram::Match& m : matches_) matches.push_back(m);
  }

 private:
  bool permit_;
  ConditionReport condition_;
  std::vector<telegram::Match> matches_;
};

// Rebuilds a report from its JSON form. A missing condition or list of matches leaves the default,
// while one of the wrong shape fails the decoding.
Result<ReportPtr> DecodeTelegramMatcherReport(const nlohmann::json& obj) {
  if (Result<std::string> type = jr::ReadKind(obj, "report"); !type) return Fail(type.error());
  bool permit = false;
  if (qv::Error err = jr::ReadBool(obj, "permit", &permit)) return Fail(err);
  ConditionReport condition;
  if (const nlohmann::json* c = jr::Find(obj, "condition")) {
    Result<ConditionReport> got = ConditionReport::FromJSON(*c);
    if (!got) return Fail(got.error());
    condition = *std::move(got);
  }
  std::vector<telegram::Match> matches;
  if (const nlohmann::json* list = jr::Find(obj, "matches")) {
    if (!list->is_array()) return Fail(jr::Invalid("matches"));
    // Converting a match can throw when a member has the wrong type. The exception is turned into
    // the same error as a wrong shape, so callers only have to check the result.
    try {
      for (const nlohmann::json& m : *list) {
        if (!m.is_object()) return Fail(jr::Invalid("matches"));
        matches.push_back(m.get<telegram::Match>());
      }
    } catch (const nlohmann::json::exception&) {
      return Fail(jr::Invalid("matches"));
    }
  }
  return std::make_shared<TelegramMatcherReport>(permit, std::move(condition), std::move(matches));
}

class TelegramMatcher final : public Tool,
                              public stratutil::InternalID,
                              public stratutil::ContextConfig,
                              public stratutil::Metadata {
 public:
  std::vector<int64_t> chatrooms;
  std::vector<std::string> usernames;
  // Patterns may refer to context data, so they are kept unfilled and filled anew for each binding
  // and live run.
  std::vector<stratutil::ContextString> patterns;
  ::qv::tool::Condition Condition;

  static constexpr auto kFields =
      record::Fields(record::FieldDecl("Chatrooms", "chatrooms", &TelegramMatcher::chatrooms),
                     record::FieldDecl("Usernames", "usernames", &TelegramMatcher::usernames),
                     record::FieldDecl("Patterns", "patterns", &TelegramMatcher::patterns),
                     record::FieldDecl("Condition", "condition", &TelegramMatcher::Condition));

  qv::Error Bind(stratutil::BindInput& in) const override {
    // The condition is bound first, so if it fails no matcher has been registered that would need
    // removing.
    if (qv::Error err = Condition.Bind(in)) return err;
    Result<std::shared_ptr<telegram::Telegram>> tg = in.Telegram();
    if (!tg) return tg.error();
    if (*tg == nullptr) return ErrNoTelegram;
    // Exec builds the id the same way from the same internal id. The two must stay alike, or a run
    // would update and read a matcher that was not registered.
    const std::string id = in.UniqueID(ID());
    std::vector<std::string> filled =
        Fill([&in](std::string_view path) { return in.ContextData(path); });
    if (qv::Error err = (*tg)->CreateMatcher(id, usernames, chatrooms, filled)) return err;
    // The clean-up holds the client weakly, so a binding waiting for release does not keep the
    // client alive. The id is copied because the clean-up runs after this call has returned.
    std::weak_ptr<telegram::Telegram> weak = *tg;
    in.CollectWaste({[weak, id](const qv::Context&) -> qv::Error {
      // A client closed and gone has dropped its matchers already.
      if (std::shared_ptr<telegram::Telegram> client = weak.lock()) client->RemoveMatcher(id);
      return {};
    }});
    return {};
  }

  // Only the condition can need preparation, such as candles for its own evaluation; the messages
  // come from the client.
  void PrepareExec(InputState& s) const override { Condition.PrepareExec(s); }

  // A live run evaluates the number of matches taken since the last one. A failure on the way is
  // returned from the frame's function as an error, not as a refusal by the condition.
  ReportPtr Exec(Input& in) const override {
    return RunFrame(kind::kTelegramMatcher, *this, in, [&]() -> Result<ReportPtr> {
      Result<std::shared_ptr<telegram::Telegram>> tg = in.Telegram();
      if (!tg) return Fail(tg.error());
      if (*tg == nullptr) return Fail(ErrNoTelegram);
      const std::string id = in.UniqueID(ID());
      std::vector<std::string> filled =
          Fill([&in](std::string_view path) { return in.ContextData(path); });
      // This must come before Extract. If the new patterns are refused, the run ends here with the
      // matches still held by the client.
      if (qv::Error err = (*tg)->UpdateMatcher(id, filled)) return Fail(err);
      std::vector<telegram::Match> matches = (*tg)->Extract(id);
      // With three matches the condition is evaluated for the value 3. No match is no error: the
      // value is then 0, and the condition decides what that means.
      Result<ConditionReport> cond =
          Condition.Eval(in, Decimal::FromInt(static_cast<int64_t>(matches.size())));
      if (!cond) return Fail(cond.error());
      // Copied out first, because cond is moved from in the next statement and the order in which
      // arguments are evaluated is not fixed.
      const bool permit = cond->Result;
      return std::make_shared<TelegramMatcherReport>(permit, *std::move(cond), std::move(matches));
    });
  }

  // Neither the client nor the condition is consulted in a historical run.
  ReportPtr ExecHistorical(Input&) const override {
    return PermitHistorical(kind::kTelegramMatcher);
  }

  qv::Error Validate() const override {
    namespace v = validation;
    // All three lists must have entries. Each pattern is compiled after filling it with a lookup
    // that knows no values, since there is no context data at this point. A pattern can therefore
    // pass here and still be refused in a run, once real data is filled in.
    return v::ValidateStruct(
        this, v::Field(&chatrooms, v::Required),
        // An empty name would stand for every sender without a user name.
        v::Field(&usernames, v::Required, v::Each(v::Required)),
        v::Field(&patterns, v::Required, v::Each(v::By([](const v::Value& value) -> qv::Error {
          const stratutil::ContextString* s = value.As<stratutil::ContextString>();
          if (s == nullptr) return stratutil::ErrInvalidContextStringType;
          return txtmatch::IsPatternValid(s->Fill(&stratutil::LookupNothing)) ? qv::Error()
                                                                              : ErrInvalidPattern;
        }))),
        v::Field(&Condition, ConditionRule(*ConditionLimitsOf(kind::kTelegramMatcher))));
  }

  qv::Error MarshalJSON(nlohmann::ordered_json& out) const override {
    nlohmann::ordered_json condition;
    // The condition is written to a separate object first, so an error leaves out untouched.
    if (qv::Error err = Condition.MarshalJSON(condition)) return err;
    out = nlohmann::ordered_json::object();
    out["type"] = kind::kTelegramMatcher;
    jr::WriteContextConfig(out, *this);
    jr::WriteMetadata(out, *this);
    out["chatrooms"] = chatrooms;
    out["usernames"] = usernames;
    out["patterns"] = patterns;
    out["condition"] = std::move(condition);
    return {};
  }

 private:
  // The result has one string for each pattern, in the same order. The lookup is passed in because
  // binding and running read context data from different inputs.
  std::vector<std::string> Fill(const stratutil::ContextLookup& lookup) const {
    std::vector<std::string> out;
    out.reserve(patterns.size());
    for (const stratutil::ContextString& p : patterns) out.push_back(p.Fill(lookup));
    return out;
  }
};

// Reads the configuration member by member and stops at the first error. It checks only whether
// the values can be read; empty lists and patterns that do not compile are left to Validate.
Result<ToolPtr> DecodeTelegramMatcher(const nlohmann::json& obj) {
  auto t = std::make_shared<TelegramMatcher>();
  if (qv::Error err = jr::ReadContextConfig(obj, t.get())) return Fail(err);
  if (qv::Error err = jr::ReadMetadata(obj, t.get())) return Fail(err);
  if (qv::Error err = jr::ReadInt64s(obj, "chatrooms", &t->chatrooms)) return Fail(err);
  if (qv::Error err = jr::ReadStrings(obj, "usernames", &t->usernames)) return Fail(err);
  if (qv::Error err = jr::ReadContextStrings(obj, "patterns", &t->patterns)) return Fail(err);
  if (const nlohmann::json* c = jr::Find(obj, "condition")) {
    Result<::qv::tool::Condition> cond = ::qv::tool::Condition::FromJSON(*c);
    // Adds the key to the error's path, so a fault inside the condition is named from the tool
    // down.
    if (!cond) return Fail(jr::AtKey(obj, "condition", cond.error()));
    t->Condition = *std::move(cond);
  }
  // Each decoded tool needs its own id, because the name of its matcher is derived from it.
  t->GenerateID();
  return t;
}

// Constructed during static initialisation, it makes the kind known to the registry with one
// decoder for configurations and one for reports.
const Registration kTelegramMatcherRegistration(std::string(kind::kTelegramMatcher),
                                                &DecodeTelegramMatcher,
                                                &DecodeTelegramMatcherReport);

}  // namespace
}  // namespace qv::tool
