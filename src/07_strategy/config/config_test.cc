/*
 * Tests the engine scheme and the configuration record around it: the JSON they are written as,
 * what decoding and validation refuse, how secrets are hidden and kept, and how records pass
 * through the system database. Most tests take PlainScheme or FullScheme as JSON, change one part,
 * and turn it into a Scheme or Config with the helpers. The secrets tests follow the path of a
 * client: a record is written without secrets, edited, and set again on the same record. Results
 * are mostly compared as JSON, which covers typed and text schemes alike.
 */
#include "07_strategy/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "02_util/buildinfo/buildinfo.h"
#include "02_util/errutil/status_error.h"
#include "02_util/validation/errors.h"
#include "04_sql/dbutil/test_util.h"
#include "07_strategy/config/config_test_util.h"
#include "07_strategy/config/scheme.h"
#include "08_storage/systemdb/systemdb.h"

namespace qv::config {
namespace {

using testing::FullScheme;
using ::testing::HasSubstr;
using testing::MustConfig;
using testing::MustScheme;
using ::testing::Not;
using testing::PlainScheme;
using testing::WrittenScheme;
using json = nlohmann::json;

// The secrets that the full scheme holds, looked for as plain text in what is written. A secret
// added to that scheme has to be added here too, or no search will notice it leaking.
constexpr const char* kSecrets[] = {"123:tg-token",  "tool-key",    "tool-secret",   "nested-key",
                                    "nested-secret", "outcome-key", "outcome-secret"};

// Goes through text to turn ordered JSON into plain JSON, where the order of keys does not count.
// Taking the build from the running program spares the tests a fixed version.
json BuildJSON() {
  nlohmann::ordered_json j;
  buildinfo::to_json(j, buildinfo::Info());
  return json::parse(j.dump());
}

// The validation errors as the answer writes them; null for none.
json ErrorsOf(const Error& err) {
  // No error gives null, the value by which a case says "valid". An error that is not a validation
  // map comes out as its text, so a mismatch shows what really happened.
  if (!err) return nullptr;
  const auto* errors = err.As<validation::Errors>();
  if (errors == nullptr) return err.Text();
  return errors->JSON();
}

TEST(SchemeTest, WritesMembersInOrderWithTheRunningBuild) {
  std::shared_ptr<const Scheme> s = MustScheme(FullScheme());
  Result<nlohmann::ordered_json> written = s->ToJSON();
  ASSERT_TRUE(written) << written.error().Text();

  std::vector<std::string> keys;
  // Ordered JSON yields its keys as they were inserted, so this list is the written order.
  for (const auto& [k, v] : written->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"build_info", "engine", "strategies", "scouts"}));
  EXPECT_EQ(json::parse((*written)["build_info"].dump()), BuildJSON());
  // Maps by key text, durations as text, "dedicated" only when not empty.
  EXPECT_EQ((*written)["engine"].dump(),
            R"({"cycle":{"cooldown":"10s","timeout":"1m0s"},"symbol":{"lineup":{"BTC_USDT":true,)"
            R"("ETH_USDT":false},"default":{"max_cycles":0,"max_uptime":"0s","timeout":"5s",)"
            R"("exec":["dip"]},"dedicated":{"ETH_USDT":{"max_cycles":3,"max_uptime":"1h0m0s",)"
            R"("timeout":"0s","exec":["hook","dip"]}}}})");
  EXPECT_EQ((*written)["scouts"].dump(), R"({"telegram":{"token":"123:tg-token"}})");
  // ToJSON is the stored form and keeps the secrets; leaving them out is the task of other
  // writers.
  EXPECT_EQ(written->at("strategies").at("hook").at("outcomes").at(0).at("secret"),
            "outcome-secret");

  // Read back, the written form is the same.
  std::shared_ptr<const Scheme> again = MustScheme(json::parse(written->dump()));
  // Writing what was read back gives the same text, so storing a scheme again and again does not
  // change it under one build.
  EXPECT_EQ(again->ToJSON()->dump(), written->dump());
  EXPECT_EQ(again->Engine, s->Engine);

  json no_token = FullScheme();
  no_token.erase("scouts");
  // With this and "scouts" gone, both optional sections are absent and must not come back as empty
  // objects.
  no_token["engine"]["symbol"].erase("dedicated");
  Result<nlohmann::ordered_json> plain = MustScheme(no_token)->ToJSON();
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->contains("scouts"));
  EXPECT_FALSE((*plain)["engine"]["symbol"].contains("dedicated"));
  EXPECT_TRUE(MustScheme(json::parse(plain->dump()))->Scouts.IsEmpty());
}

TEST(SchemeTest, DecodingIgnoresUnknownKeysAndRefusesBadMembers) {
  // Keys match without regard to case; unknown ones are ignored.
  std::shared_ptr<const Scheme> loose = MustScheme(json::parse(R"({
    "Engine": {"CYCLE": {"cooldown": "2s"}, "symbol": {"lineup": {"BTC/USDT": true}}},
    "unknown": [1, 2], "scouts": {"telegram": {"token": ""}}})"));
  // "Engine" and "CYCLE" were matched in spite of their case.
  EXPECT_EQ(loose->Engine.Cycle.Cooldown, 2 * kSecond);
  // "BTC/USDT" names the same symbol as "BTC_USDT"; a space between the two parts is refused in
  // the cases below.
  EXPECT_TRUE(loose->Engine.IsInLineup(asset::Symbol("BTC", "USDT")));
  EXPECT_FALSE(loose->Engine.IsInLineup(asset::Symbol("ETH", "USDT")));

  struct Case {
    const char* doc;
    const char* error;
  };
  // Each document is sound JSON with one member of the wrong kind or form. Decoding stops with a
  // plain text that names the kind of member, whereas validation collects a map of fields.
  const Case cases[] = {
      {R"([])", "invalid scheme"},
      {R"({"engine": {"symbol": {"lineup": {"BTC USDT": true}}}})", "invalid symbol"},
      {R"({"engine": {"symbol": {"lineup": {"BTC_USDT": "yes"}}}})", "invalid lineup"},
      {R"({"engine": {"symbol": {"dedicated": {"BTC_USDT": []}}}})", "invalid dedicated"},
      {R"({"engine": {"cycle": {"cooldown": "soon"}}})", "invalid duration"},
      {R"({"engine": {"symbol": {"default": {"max_cycles": -1}}}})", "invalid max_cycles"},
      {R"({"strategies": []})", "invalid strategies"},
      {R"({"strategies": {"s": {"tools": 3}}})", "invalid tools"},
      {R"({"scouts": {"telegram": {"token": 5}}})", "invalid token"},
  };
  for (const Case& c : cases) {
    Result<Scheme> s = Scheme::FromJSON(json::parse(c.doc));
    ASSERT_FALSE(s) << c.doc;
    EXPECT_EQ(s.error().Text(), c.error) << c.doc;
  }
}

// A tool list of n repeaters, each the trigger of the one before.
json Repeaters(int n) {
  // The innermost tool, and the whole list when n is 0. Each round below wraps the list in one
  // more repeater and adds two levels, an array and an object, so the list is 2n + 2 levels deep.
  json tools = json::array({{{"type", "placeholder"}, {"permit", true}}});
  for (int i = 0; i < n; ++i) {
    tools = json::array({{{"type", "repeater"}, {"duration", "1m"}, {"trigger", tools}}});
  }
  return tools;
}

// Each case changes the valid plain scheme in one place. The expected errors nest like the
// document itself, so a message is found under the same keys as the member it is about.
TEST(SchemeTest, ValidationCollectsFieldErrorsByKey) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    json errors;  // null: valid
  };
  // A missing duration decodes to zero, so "0s" and an absent cooldown both count as blank. A
  // negative one is not blank and fails the minimum instead. The timeouts may be zero, so for them
  // only the negative case is an error.
  const Case cases[] = {
      {"zero cooldown",
       [](json& j) { j["engine"]["cycle"]["cooldown"] = "0s"; },
       {{"engine", {{"cycle", {{"cooldown", "cannot be blank"}}}}}}},
      {"missing cooldown",
       [](json& j) { j["engine"]["cycle"].erase("cooldown"); },
       {{"engine", {{"cycle", {{"cooldown", "cannot be blank"}}}}}}},
      {"negative cooldown",
       [](json& j) { j["engine"]["cycle"]["cooldown"] = "-1s"; },
       {{"engine", {{"cycle", {{"cooldown", "must be no less than 1"}}}}}}},
      {"zero cycle timeout", [](json& j) { j["engine"]["cycle"]["timeout"] = "0s"; }, nullptr},
      {"negative cycle timeout",
       [](json& j) { j["engine"]["cycle"]["timeout"] = "-1ms"; },
       {{"engine", {{"cycle", {{"timeout", "must be no less than 0"}}}}}}},
      {"empty lineup",
       [](json& j) { j["engine"]["symbol"]["lineup"] = json::object(); },
       {{"engine", {{"symbol", {{"lineup", "cannot be blank"}}}}}}},
      {"no default exec",
       [](json& j) { j["engine"]["symbol"]["default"].erase("exec"); },
       {{"engine", {{"symbol", {{"default", {{"exec", "cannot be blank"}}}}}}}}},
      {"negative dedicated timeout",
       [](json& j) {
         // Errors of dedicated settings are listed under the symbol's key, which tells apart
         // symbols with the same fault.
         j["engine"]["symbol"]["dedicated"]["ETH_USDT"] = {{"timeout", "-1s"}, {"exec", {"s"}}};
       },
       {{"engine",
         {{"symbol", {{"dedicated", {{"ETH_USDT", {{"timeout", "must be no less than 0"}}}}}}}}}}},
      {"negative max uptime",
       [](json& j) { j["engine"]["symbol"]["default"]["max_uptime"] = "-1m"; },
       {{"engine", {{"symbol", {{"default", {{"max_uptime", "must be no less than 0"}}}}}}}}},
      {"exec of a missing strategy",
       [](json& j) {
         // Naming a strategy that does not exist is allowed here; a snapshot leaves such a name
         // out of the run order.
         j["engine"]["symbol"]["default"]["exec"] = {"s", "missing"};
       },
       nullptr},
      {"name of name characters",
       [](json& j) { j["strategies"]["a-B.c_9"] = j["strategies"]["s"]; }, nullptr},
      // A bad name reports the names alone: the strategies are not looked at.
      {"bad names",
       [](json& j) {
         // This strategy also lacks its candle interval, which would be an error of its own, yet
         // only its name is reported.
         j["strategies"]["bad name"] = {{"tools", json::array()}};
         j["strategies"]["ok?"] = j["strategies"]["s"];
       },
       {{"strategies",
         {{"bad name", "must be in a valid format"}, {"ok?", "must be in a valid format"}}}}},
      {"no strategies",
       [](json& j) { j["strategies"] = json::object(); },
       {{"strategies", "cannot be blank"}}},
      {"invalid strategy",
       [](json& j) { j["strategies"]["s"].erase("candle_interval"); },
       {{"strategies", {{"s", {{"candle_interval", "cannot be blank"}}}}}}},
      // Its cycle reports nest as deep as a strategy does: one that would
      // not read back is refused at its name.
      {"deep but readable strategy", [](json& j) { j["strategies"]["s"]["tools"] = Repeaters(40); },
       nullptr},
      {"strategy nested too deep",
       [](json& j) { j["strategies"]["s"]["tools"] = Repeaters(70); },
       {{"strategies", {{"s", "must not nest more than 128 levels"}}}}},
  };
  for (const Case& c : cases) {
    json doc = PlainScheme();
    c.change(doc);
    // MustScheme decodes without validating, which lets a scheme with invalid values get as far as
    // Validate. The depth cases rest on the 128 level limit: Repeaters(40) is 82 levels deep and
    // passes, while Repeaters(70) is 142 deep before anything around it is counted.
    EXPECT_EQ(ErrorsOf(MustScheme(doc)->Validate()), c.errors) << c.name;
  }
}

TEST(ConfigTest, NewChecksTheNameThenTheScheme) {
  Result<Config> made = New("main-1.0_x", MustScheme(PlainScheme()));
  ASSERT_TRUE(made) << made.error().Text();
  // The same length as the zero id that stands for the last used configuration.
  EXPECT_EQ(made->ID.size(), 20u);
  EXPECT_EQ(made->CreatedAt, made->UsedAt);
  // Applying the input stamps the update time again, so this holds only because New sets it back
  // to the creation time.
  EXPECT_EQ(made->CreatedAt, made->UpdatedAt);

  json broken = PlainScheme();
  // Two faults in separate sections, so the data of the answer must show that validation went on
  // after the first.
  broken["engine"]["cycle"].erase("cooldown");
  broken["strategies"] = json::object();
  struct Case {
    std::string name;
    std::shared_ptr<const Scheme> scheme;
    const char* message;
    json data;
  };
  // The first case is wrong in both name and scheme. The name is checked first, so its error comes
  // alone and without data. A missing scheme has no data either, as there was nothing to validate.
  const Case cases[] = {
      {"bad name", MustScheme(broken), "invalid name", nullptr},
      {"", MustScheme(PlainScheme()), "invalid name", nullptr},
      {"main", nullptr, "invalid scheme", nullptr},
      {"main", MustScheme(broken), "invalid scheme",
       json::parse(R"({"scheme_errors": {"engine": {"cycle": {"cooldown": "cannot be blank"}},
                                         "strategies": "cannot be blank"}})")},
  };
  for (const Case& c : cases) {
    Result<Config> r = New(c.name, c.scheme);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(errutil::Code(r.error()), 400) << c.name;
    EXPECT_EQ(errutil::Message(r.error()), c.message) << c.name;
    const auto* status = r.error().As<errutil::StatusError>();
    ASSERT_NE(status, nullptr);
    // data() is a pointer, null when the error carries nothing; an empty object would not pass
    // here.
    if (c.data.is_null()) {
      EXPECT_EQ(status->data(), nullptr) << c.name;
    } else {
      ASSERT_NE(status->data(), nullptr) << c.name;
      EXPECT_EQ(*status->data(), c.data) << c.name;
    }
  }
}

TEST(ConfigTest, ApplyInputStampsTheUpdateAndStopsAtTheFirstError) {
  Config c = MustConfig("main", PlainScheme());
  const Time created = c.UpdatedAt;
  // Kept to compare pointers: an equal scheme in a new object would not count as unchanged.
  const std::shared_ptr<const Document> scheme = c.Scheme;
  // An empty name and a null scheme both mean "keep". The call succeeds and still stamps the
  // update time.
  Result<Summary> none = c.ApplyInput({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Name);
  EXPECT_FALSE(none->Scheme);
  EXPECT_EQ(c.Name, "main");
  EXPECT_EQ(c.Scheme, scheme);
  // Not strictly later, since two readings of the clock may give the same instant.
  EXPECT_GE(c.UpdatedAt, created);

  // An equal scheme still counts as changed.
  Result<Summary> both = c.ApplyInput({.Name = "other", .Scheme = MustScheme(PlainScheme())});
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->Name);
  EXPECT_TRUE(both->Scheme);

  // The name step has run when the scheme is refused; the scheme stays.
  json invalid = PlainScheme();
  invalid["strategies"] = json::object();
  const std::shared_ptr<const Document> kept = c.Scheme;
  Result<Summary> refused = c.ApplyInput({.Name = "third", .Scheme = MustScheme(invalid)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(errutil::Message(refused.error()), "invalid scheme");
  // The call failed and yet the name is the new one: a caller has to drop the record after an
  // error, not store it.
  EXPECT_EQ(c.Name, "third");
  EXPECT_EQ(c.Scheme, kept);
}

TEST(ConfigTest, WithoutSecretsEmptiesEverySecretOfACopy) {
  Config c = MustConfig("main", FullScheme());
  // A record read from a store that keeps the JSON text is cleared the same.
  Config raw = c;
  // Shares the id, name and times of c and differs only in how the scheme is held, so both must
  // give the same answer.
  raw.Scheme =
      std::make_shared<sqlutil::RawDocument>(ErrInvalidSchemeDataType, FullScheme().dump());

  for (const Config* record : {&c, &raw}) {
    Result<Config> clear = record->WithoutSecrets();
    ASSERT_TRUE(clear) << clear.error().Text();
    Result<nlohmann::ordered_json> answer = ConfigToJSON(*clear);
    ASSERT_TRUE(answer);
    const std::string text = answer->dump();
    for (const char* secret : kSecrets) EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
    // Telegram shows as configured, without its token.
    EXPECT_EQ((*answer)["scheme"]["scouts"], nlohmann::json::parse(R"({"telegram":{"token":""}})"));
    // An empty key of a tool is left out altogether, unlike the Telegram token, which stays as an
    // empty string to show that one is stored.
    EXPECT_FALSE((*answer)["scheme"]["strategies"]["hook"]["tools"][0].contains("key"));
    // A tool inside another tool is cleared as well, but loses only its secrets: the address is
    // not one and stays.
    EXPECT_EQ((*answer)["scheme"]["strategies"]["hook"]["tools"][1]["tools"][1]["url"],
              "https://hooks.example/n");
    EXPECT_EQ((*answer)["id"], record->ID);

    // The cheaper writer of snapshots gives the same text.
    Result<nlohmann::ordered_json> public_json = PublicConfigJSON(*record);
    ASSERT_TRUE(public_json);
    // One path empties the typed scheme and then writes it, the other writes it and then strips
    // the JSON. Byte equality keeps the two in step when a new secret is added to one of them.
    EXPECT_EQ(public_json->dump(), text);
  }
  // The record itself keeps them; so does its stored and exported form.
  const std::string full = WrittenScheme(c).dump();
  // This also shows that the searches above could have found something: the same strings are there
  // when nothing is stripped.
  for (const char* secret : kSecrets) EXPECT_THAT(full, HasSubstr(secret)) << secret;

  // Without a token there is nothing to show.
  Config plain = MustConfig("plain", PlainScheme());
  Result<nlohmann::ordered_json> shown = PublicConfigJSON(plain);
  ASSERT_TRUE(shown);
  // An empty token is shown only where one is stored, so a plain record must not look as if
  // Telegram were configured.
  EXPECT_FALSE((*shown)["scheme"].contains("scouts"));
  EXPECT_FALSE(WrittenScheme(*plain.WithoutSecrets()).contains("scouts"));
}

// "scouts" with an empty token is the answer's form of a stored token; a
// scheme without "scouts" has no Telegram.
TEST(ConfigTest, TheTelegramTokenGoesWithTheScoutsSection) {
  struct Case {
    const char* name;
    bool stored_token;
    std::function<void(json&)> edit;  // of the scheme an answer shows
    std::string token;                // stored afterwards; empty: no "scouts"
  };
  // What counts is whether "scouts" is there, not whether a token is in it. An empty section or
  // token stands for the stored token, and taking the section away removes Telegram. Where nothing
  // is stored, an empty token adds nothing.
  const Case cases[] = {
      {"sent back as shown", true, [](json&) {}, "123:tg-token"},
      {"without scouts", true, [](json& j) { j.erase("scouts"); }, ""},
      {"with an empty scouts section", true, [](json& j) { j["scouts"] = json::object(); },
       "123:tg-token"},
      {"with a new token", true, [](json& j) { j["scouts"]["telegram"]["token"] = "456:new"; },
       "456:new"},
      {"an empty token where none is stored", false,
       [](json& j) { j["scouts"]["telegram"]["token"] = ""; }, ""},
  };
  for (const Case& c : cases) {
    // Adds the name of the case to each failure in this round, which the bare checks below would
    // not tell.
    SCOPED_TRACE(c.name);
    json full = FullScheme();
    if (!c.stored_token) full.erase("scouts");
    Config record = MustConfig("main", full);
    // The scheme as a client sees it. After the edit it goes back to the same record, which still
    // holds the stored token to fill in.
    json shown = WrittenScheme(*record.WithoutSecrets());
    c.edit(shown);
    ASSERT_TRUE(record.SetScheme(MustScheme(shown)));
    json stored = WrittenScheme(record);
    if (c.token.empty()) {
      EXPECT_FALSE(stored.contains("scouts")) << stored.dump();
    } else {
      EXPECT_EQ(stored["scouts"]["telegram"]["token"], c.token);
    }
  }

  // A new record stores no empty section either.
  json empty = PlainScheme();
  // New has no earlier scheme to take a token from, so this takes the branch of SetScheme that
  // drops an empty section.
  empty["scouts"]["telegram"]["token"] = "";
  EXPECT_FALSE(WrittenScheme(MustConfig("new", empty)).contains("scouts"));
}

TEST(ConfigTest, AnUpdateKeepsStoredSecretsWhereTheyStillGo) {
  Config c = MustConfig("main", FullScheme());
  // What an API answer shows, sent back with changes.
  json shown = WrittenScheme(*c.WithoutSecrets());
  // A reference into the shown document: the edits below change what is sent back.
  json& hook = shown["strategies"]["hook"];
  hook["tools"][0]["key"] = "typed-key";                       // a new key, the secret kept
  hook["outcomes"][0]["url"] = "https://elsewhere.example/o";  // another server: nothing kept
  // Copied after the edits, so the copy has the typed key but no secret, as the answer never
  // showed one.
  shown["strategies"]["copy"] = hook;                          // a new name: nothing to keep
  ASSERT_TRUE(c.ApplyInput({.Name = "", .Scheme = MustScheme(shown)}));

  json stored = WrittenScheme(c);
  EXPECT_EQ(stored["scouts"]["telegram"]["token"], "123:tg-token");
  const json& kept = stored["strategies"]["hook"];
  EXPECT_EQ(kept["tools"][0]["key"], "typed-key");
  // Members are filled one by one: the key sent by the client wins, and the secret, absent from
  // the answer, is taken from the stored tool.
  EXPECT_EQ(kept["tools"][0]["secret"], "tool-secret");
  // Stored secrets are found by position at each depth, here the second tool inside the second
  // tool.
  EXPECT_EQ(kept["tools"][1]["tools"][1]["key"], "nested-key");
  EXPECT_EQ(kept["tools"][1]["tools"][1]["secret"], "nested-secret");
  // The outcome now points to another server, so neither part of the old pair may follow it there.
  EXPECT_FALSE(kept["outcomes"][0].contains("key"));
  EXPECT_FALSE(kept["outcomes"][0].contains("secret"));
  // Stored secrets belong to the strategy's name. "copy" is new, so it gets none, although its
  // tools are those of "hook".
  EXPECT_FALSE(stored["strategies"]["copy"]["tools"][0].contains("secret"));

  // A node of another kind at a secret's place takes nothing; a new token
  // replaces the stored one.
  json moved = WrittenScheme(*c.WithoutSecrets());
  // The first tool had a secret, but a placeholder in its place must not inherit it. The tool
  // beside it has not moved and keeps its own, as checked below.
  moved["strategies"]["hook"]["tools"][0] = {{"type", "placeholder"}, {"permit", true}};
  moved["scouts"]["telegram"]["token"] = "456:new";
  ASSERT_TRUE(c.SetScheme(MustScheme(moved)));
  json again = WrittenScheme(c);
  EXPECT_EQ(again["scouts"]["telegram"]["token"], "456:new");
  EXPECT_FALSE(again["strategies"]["hook"]["tools"][0].contains("secret"));
  EXPECT_EQ(again["strategies"]["hook"]["tools"][1]["tools"][1]["secret"], "nested-secret");
}

// One directory serves the whole test, so each Open works on the same file and a later store reads
// the rows of an earlier one.
class ConfigStoreTest : public ::testing::Test {
 protected:
  // The maker decides what a scheme column is read into; null leaves the store at its default, the
  // JSON text. A failed open is reported here and gives null, so callers must check the pointer
  // before using it.
  std::unique_ptr<systemdb::DB> Open(sqlutil::DocumentMaker maker) {
    systemdb::Options o;
    o.LocalFile = dir_.File("quorvane-system.db");
    // A fixed hash is enough, as nothing in these tests looks at a password.
    o.hash_password = [](std::string_view) -> Result<std::string> { return std::string("h"); };
    o.engine_scheme = std::move(maker);
    auto db = systemdb::New(std::move(o));
    EXPECT_TRUE(db) << db.error().Text();
    return db ? *std::move(db) : nullptr;
  }

  dbutil::testing::TempDir dir_;
};

TEST_F(ConfigStoreTest, TypedSchemesGoThroughTheSystemDatabase) {
  Config c = MustConfig("main", FullScheme());
  // A row written by a store that keeps the scheme as text, as stores have
  // so far, with another build and members this program does not know.
  json old_form = FullScheme();
  // A member that Scheme does not know. The text store has to carry it along, and the typed read
  // must drop it without an error.
  old_form["retired"] = {{"member", true}};
  // Built from a valid scheme and then given the text directly, which goes round SetScheme and its
  // typed form.
  Config old_row = MustConfig("old", PlainScheme());
  old_row.Scheme =
      std::make_shared<sqlutil::RawDocument>(ErrInvalidSchemeDataType, old_form.dump());
  {
    // Kept in its own block, so the first store is closed and destroyed before the same file is
    // opened with another maker.
    std::unique_ptr<systemdb::DB> raw = Open(nullptr);
    ASSERT_TRUE(raw);
    ASSERT_FALSE(raw->CreateEngineConfig(Context(), old_row));
    // The text store hands the text back; the record reads it when asked.
    Result<Config> text = raw->FetchEngineConfigByName(Context(), "old");
    ASSERT_TRUE(text);
    EXPECT_EQ(dynamic_cast<const Scheme*>(text->Scheme.get()), nullptr);
    Result<std::shared_ptr<const Scheme>> typed = text->TypedScheme();
    ASSERT_TRUE(typed) << typed.error().Text();
    // Two strategies show that the stored text was read: the plain scheme the record began with
    // has one.
    EXPECT_EQ((*typed)->Strategies.size(), 2u);
    ASSERT_FALSE(raw->Close());
  }

  // The same file, now scanned into typed schemes; the row written as text must load as well as
  // the new one.
  std::unique_ptr<systemdb::DB> db = Open(NewSchemeDocument);
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->CreateEngineConfig(Context(), c));
  for (const char* name : {"main", "old"}) {
    Result<Config> back = db->FetchEngineConfigByName(Context(), name);
    ASSERT_TRUE(back) << name << ": " << back.error().Text();
    const auto* typed = dynamic_cast<const Scheme*>(back->Scheme.get());
    ASSERT_NE(typed, nullptr) << name;
    // The column keeps the secrets; written again it carries this build.
    EXPECT_EQ(typed->Scouts.Telegram.Token, "123:tg-token") << name;
    // Both rows come from the full scheme, so both must equal what c writes. For "old" this means
    // that the unknown member is gone and the build is the running one.
    EXPECT_EQ(json::parse(typed->MarshalJSON().value()), WrittenScheme(c)) << name;
  }
  ASSERT_FALSE(db->Close());
}

TEST(SchemeColumnTest, ScanReadsOnlyBlobsAndKeepsTheSchemeOnFailure) {
  // Copied out of the shared const scheme, because Scan writes into the object it is called on.
  Scheme s = *MustScheme(PlainScheme());
  EXPECT_TRUE(
      s.Scan(sqlutil::Value::Kind::kText, PlainScheme().dump()).Is(ErrInvalidSchemeDataType));
  // Even an empty text is refused for its kind, before its content is looked at.
  EXPECT_EQ(s.Scan(sqlutil::Value::Kind::kText, "").Text(), "invalid scheme data type");
  EXPECT_TRUE(s.Scan(sqlutil::Value::Kind::kBlob, "{not json"));
  // Sound JSON with a wrong member fails like broken JSON does. Both errors must leave s
  // untouched, so it still has its one strategy on the next line.
  EXPECT_TRUE(s.Scan(sqlutil::Value::Kind::kBlob, R"({"strategies": 1})"));
  EXPECT_EQ(s.Strategies.size(), 1u);
  // A good scan replaces the old scheme and does not merge into it: two strategies, not three.
  ASSERT_FALSE(s.Scan(sqlutil::Value::Kind::kBlob, FullScheme().dump()));
  EXPECT_EQ(s.Strategies.size(), 2u);
}

TEST(ConfigJSONTest, InputAndRecordReadBack) {
  // The "id" is there to be ignored: a client cannot choose the id of a record through its input.
  Result<Input> in = InputFromJSON(json{{"name", "x"}, {"scheme", PlainScheme()}, {"id", "y"}});
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Name, "x");
  ASSERT_NE(in->Scheme, nullptr);
  EXPECT_EQ(in->Scheme->Strategies.size(), 1u);
  EXPECT_EQ(errutil::Message(InputFromJSON(json{{"name", 3}}).error()), "invalid name");
  Result<Input> empty = InputFromJSON(json::object());
  ASSERT_TRUE(empty);
  // Null, not an empty scheme: ApplyInput takes it as "keep the current one", where an empty
  // scheme would be validated and refused.
  EXPECT_EQ(empty->Scheme, nullptr);

  Config c = MustConfig("main", FullScheme());
  Result<nlohmann::ordered_json> written = ConfigToJSON(c);
  ASSERT_TRUE(written);
  Result<Config> back = ConfigFromJSON(json::parse(written->dump()));
  ASSERT_TRUE(back) << back.error().Text();
  // ConfigToJSON writes the secrets too, so equal text means that an exported record comes back
  // whole.
  EXPECT_EQ(ConfigToJSON(*back)->dump(), written->dump());
}

}  // namespace
}  // namespace qv::config
