// "telegram-sender": sends one text, filled from the run's context data, to
// each configured chat in list order through the active configuration's
// Telegram client. The first failed send stops it: earlier chats have the
// text, later ones are not tried.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "01_vocab/record/json.h"
#include "02_util/validation/validation.h"
#include "05_http/telegram/client.h"
#include "07_strategy/strategy/outcome/kinds.h"
#include "07_strategy/strategy/outcome/outcome.h"
#include "07_strategy/strategy/outcome/registry.h"
#include "07_strategy/strategy/stratutil/context_string.h"
#include "07_strategy/strategy/stratutil/json_reader.h"

namespace qv::outcome {
namespace {

namespace jr = stratutil::jsonread;

// Stands for a run in which every chat got the text: Exec builds it only after the last send. A
// failed run leaves Exec as an error handed to RunFrame, which is why Failed and IsInterrupted can
// be constant here.
class TelegramSenderReport final : public Report {
 public:
  explicit TelegramSenderReport(std::string message) : message_(std::move(message)) {}

  bool Failed() const override { return false; }
  bool IsInterrupted() const override { return false; }
  void UpdateContext(const stratutil::ContextConfig& config,
                     const stratutil::ContextSetter& setter) const override {
    // Publishes the filled text, not the template, so with context id "tg" a later outcome reads
    // it at outcomes.tg.message.
    config.Add(setter, "message", message_);
  }
  void MarshalJSON(nlohmann::ordered_json& out) const override {
    out = nlohmann::ordered_json::object();
    out["type"] = kind::kTelegramSender;
    out["message"] = message_;
  }

 private:
  std::string message_;
};

// The kind that ReadKind returns is dropped; only a failure to read it counts.
Result<ReportPtr> DecodeTelegramSenderReport(const nlohmann::json& obj) {
  if (Result<std::string> type = jr::ReadKind(obj, "report"); !type) return Fail(type.error());
  std::string message;
  if (qv::Error err = jr::ReadString(obj, "message", &message)) return Fail(err);
  return std::make_shared<TelegramSenderReport>(std::move(message));
}

// Holds configuration only. Exec is const and keeps no progress, so a second run after a failure
// starts again at the first chat, and a chat listed twice gets the text twice.
class TelegramSender final : public Outcome,
                             public stratutil::InternalID,
                             public stratutil::PlainBinder,
                             public stratutil::ContextConfig,
                             public stratutil::Metadata {
 public:
  std::vector<int64_t> chatrooms;
  stratutil::ContextString Message;

  // DecodeTelegramSender spells out the same JSON keys by hand, so a renamed key must change in
  // both places or a written sender will not read back.
  static constexpr auto kFields =
      record::Fields(record::FieldDecl("Chatrooms", "chatrooms", &TelegramSender::chatrooms),
                     record::FieldDecl("Message", "message", &TelegramSender::Message));

  // The qualified name picks the base's version; a bare Bind(in) would call this override again
  // without end.
  qv::Error Bind(stratutil::BindInput& in) const override { return PlainBinder::Bind(in); }

  ReportPtr Exec(Input& in) const override {
    // Each Fail inside the lambda ends the run with an error in place of a report, and RunFrame
    // makes the report that Exec returns.
    return RunFrame(kind::kTelegramSender, *this, in, [&]() -> Result<ReportPtr> {
      Result<std::shared_ptr<telegram::Telegram>> client = in.Telegram();
      if (!client) return Fail(client.error());
      // A result without an error can still hold a null pointer, which the loop below would
      // dereference.
      if (*client == nullptr) return Fail(qv::NewError("no Telegram client"));
      // Filled once before the first send, so all chats get the same text and the report carries
      // exactly what was sent.
      std::string text = Message.Fill(stratutil::LookupOf(in));
      const Context ctx = in.Context();
      for (int64_t chat : chatrooms) {
        // With chats [1, 404, 2] and 404 refused, chat 1 keeps its message and 2 is never tried.
        if (qv::Error err = (*client)->SendMessage(ctx, chat, text)) return Fail(err);
      }
      return std::make_shared<TelegramSenderReport>(std::move(text));
    });
  }

  qv::Error Validate() const override {
    namespace v = validation;
    // Required turns down an empty list as well as a missing one; without it, Exec would report
    // success having sent nothing.
    return v::ValidateStruct(this, v::Field(&chatrooms, v::Required),
                             v::Field(&Message, stratutil::ContextStringValidation));
  }

  // The ordered document keeps insertion order, so the order of these calls is the order of the
  // keys in the text.
  qv::Error MarshalJSON(nlohmann::ordered_json& out) const override {
    out = nlohmann::ordered_json::object();
    out["type"] = kind::kTelegramSender;
    jr::WritePlainBinder(out, *this);
    jr::WriteContextConfig(out, *this);
    jr::WriteMetadata(out, *this);
    record::WriteJSONFields(out, *this);
    return {};
  }
};

// Stops at the first field that cannot be read. A missing chat list or an empty message still
// decodes; Validate is what turns those down.
Result<OutcomePtr> DecodeTelegramSender(const nlohmann::json& obj) {
  auto o = std::make_shared<TelegramSender>();
  if (qv::Error err = jr::ReadPlainBinder(obj, o.get())) return Fail(err);
  if (qv::Error err = jr::ReadContextConfig(obj, o.get())) return Fail(err);
  if (qv::Error err = jr::ReadMetadata(obj, o.get())) return Fail(err);
  if (qv::Error err = jr::ReadInt64s(obj, "chatrooms", &o->chatrooms)) return Fail(err);
  if (qv::Error err = jr::ReadContextString(obj, "message", &o->Message)) return Fail(err);
  o->GenerateID();
  return o;
}

// Ties the kind to both decoders when static objects are initialised, so senders and their reports
// can be decoded from JSON by type.
const Registration kTelegramSenderRegistration(std::string(kind::kTelegramSender),
                                               &DecodeTelegramSender, &DecodeTelegramSenderReport);

}  // namespace
}  // namespace qv::outcome
