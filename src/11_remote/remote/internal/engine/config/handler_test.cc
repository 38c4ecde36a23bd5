// The engine configuration API and its two topics, over the real engine
// configuration manager.
#include "11_remote/remote/internal/engine/config/handler.h"

#include <gtest/gtest.h>

#include "01_vocab/base/ids.h"
#include "11_remote/remote/remotetest/env.h"

namespace qv::remote::engineconfigs {
namespace {

using testing::Env;
using testing::NextMessage;
using testing::Reply;
using P = user::Permissions;

// Each test gets a fresh Env, so the records, the active configuration and the frozen state of one
// test do not reach the next.
class EngineConfigAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two cookies differ in the write bit alone, so a 403 for the reader where the writer
    // succeeds comes from that bit.
    writer_ = Env::WithCookie(env_.CookieWith(P::kEngineConfigsRead | P::kEngineConfigsWrite));
    reader_ = Env::WithCookie(env_.CookieWith(P::kEngineConfigsRead));
  }
  // Calls as the writer; a test of the reader's rights goes to env_.Call with reader_ instead.
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return env_.Call(method, target, body, writer_);
  }

  Env env_;
  testing::Headers writer_, reader_;
};

// Covers activation from an empty store to a frozen configuration. The socket stays subscribed
// throughout, so the order of its messages also shows which requests announced nothing.
TEST_F(EngineConfigAPITest, ActivationAndTheActiveConfiguration) {
  Reply none = Call("GET", "/api/engine/configs/active");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.Message(), "config not activated");
  EXPECT_EQ(Call("PUT", "/api/engine/configs/active", "{}").status, 404);  // nothing stored

  std::string first = env_.AddEngineConfig("first", {"BTC_USDT"});
  // Added second, and the one that the activation without an id is expected to take below.
  std::string last = env_.AddEngineConfig("last", {"BTC_USDT", "ETH_USDT"});
  auto ws = env_.Dial(reader_);
  ASSERT_TRUE(ws);
  ASSERT_TRUE(Env::Subscribe(**ws, "activation@engine.configs.active"));

  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // The first three bodies fail in the parsing of the handler. The last holds a well-formed id
  // that no record has, so it gets as far as the manager and becomes a 404.
  const Case refused[] = {
      {R"({"id":"nope"})", 400, "invalid JSON body"},
      {R"({"id":5})", 400, "invalid JSON body"},
      {"", 400, "invalid JSON body"},
      {R"({"id":")" + NewSortableID() + R"("})", 404, "not found"},
  };
  for (const Case& c : refused) {
    Reply r = Call("PUT", "/api/engine/configs/active", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.Message(), c.message) << c.body;
  }
  EXPECT_EQ(env_.Call("PUT", "/api/engine/configs/active", "{}", reader_).status, 403);

  // No id takes the configuration used last.
  EXPECT_EQ(Call("PUT", "/api/engine/configs/active", R"({"id":null})").status, 204);
  nlohmann::json announced = NextMessage(**ws);
  EXPECT_EQ(announced["topic"], "pub~activation@engine.configs.active");
  EXPECT_EQ(announced["payload"]["id"], last);
  EXPECT_EQ(announced["payload"]["name"], "last");
  // Subscribers get the core of the record, without its scheme and so without the secrets a scheme
  // can hold.
  EXPECT_FALSE(announced["payload"].contains("scheme"));

  env_.configs->Active()->InitSession();  // as the main loop starts
  Reply active = env_.Call("GET", "/api/engine/configs/active", "", reader_);
  ASSERT_EQ(active.status, 200);
  EXPECT_EQ(active.JSON()["config"]["id"], last);
  EXPECT_TRUE(active.JSON()["config"]["scheme"]["engine"].is_object());
  EXPECT_TRUE(active.JSON()["session"]["symbols"].contains("ETH_USDT"));
  // Looking at it moves its last use and its update time, to one instant.
  auto stored = env_.system->FetchEngineConfigByID(Context(), last);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->UpdatedAt, stored->UsedAt);
  EXPECT_GT(stored->UsedAt, stored->CreatedAt);

  // The active one again, or none: nothing changes, nothing is announced.
  EXPECT_EQ(Call("PUT", "/api/engine/configs/active", R"({"id":")" + last + R"("})").status, 204);
  EXPECT_EQ(Call("PUT", "/api/engine/configs/active", "{}").status, 204);
  env_.configs->FreezeActive();
  // It must name the other record: asking for the active one again changes nothing, so it would
  // not show the freeze.
  Reply frozen = Call("PUT", "/api/engine/configs/active", R"({"id":")" + first + R"("})");
  EXPECT_EQ(frozen.status, 403);
  EXPECT_EQ(frozen.Message(), "the active config is frozen");
  env_.configs->UnfreezeActive();
  EXPECT_EQ(Call("PUT", "/api/engine/configs/active", R"({"id":")" + first + R"("})").status, 204);
  // The next message after the one for "last" is already the one for "first", which proves that
  // the two repeated activations and the frozen refusal published nothing.
  EXPECT_EQ(NextMessage(**ws)["payload"]["id"], first);
}

// Follows a session from no configuration, through one whose session has not started, to switches
// by request and by the engine's own bookkeeping.
TEST_F(EngineConfigAPITest, SymbolSessionsAreSwitchedWholeOrNotAtAll) {
  const std::string route = "/api/engine/configs/active/session";
  // An empty set of symbols is enough for the 404, because the active configuration is looked for
  // before the request is found to ask for nothing.
  Reply none = Call("PUT", route, R"({"symbols":{}})");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.Message(), "config not activated");
  // The limited scheme matters at the end of the test, where one cycle of bookkeeping is expected
  // to disable ETH_USDT.
  env_.AddEngineConfig("c", {"BTC_USDT", "ETH_USDT"}, "", /*limited=*/true);
  ASSERT_EQ(Call("PUT", "/api/engine/configs/active", "{}").status, 204);
  // Before the engine has run on this activation there is no session.
  Reply early = Call("PUT", route, R"({"symbols":{"BTC_USDT":false}})");
  // The writer has the permission, so this 403 is not about rights. BTC_USDT is in the lineup and
  // not disabled, so the handler's own checks pass and the refusal comes from DisableSymbols; the
  // message tells the two kinds of 403 apart.
  EXPECT_EQ(early.status, 403);
  EXPECT_EQ(early.Message(), "symbol session has not started");
  env_.configs->Active()->InitSession();
  auto ws = env_.Dial(reader_);
  ASSERT_TRUE(ws);
  ASSERT_TRUE(Env::Subscribe(**ws, "update@engine.configs.active.session"));

  // Switching what the engine trades takes the write bit.
  EXPECT_EQ(env_.Call("PUT", route, R"({"symbols":{"BTC_USDT":false}})", reader_).status, 403);
  EXPECT_EQ(Call("PUT", route, R"({"symbols":{}})").status, 204);
  EXPECT_EQ(Call("PUT", route, R"({})").status, 204);

  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // The first two bodies pair a valid switch of BTC_USDT with a bad entry, so switching symbol by
  // symbol could leave BTC_USDT disabled. In the fifth both spellings mean one symbol with
  // opposite values, which is refused as a contradiction and not settled by order.
  const Case refused[] = {
      {R"({"symbols":{"BTC_USDT":false,"XRP_USDT":false}})", 400,
       "XRP_USDT symbol is not in lineup"},
      {R"({"symbols":{"BTC_USDT":false,"ETH_USDT":true}})", 400,
       "ETH_USDT symbol is already enabled"},
      {R"({"symbols":{"BTC-USDT":false}})", 400, "invalid JSON body"},
      {R"({"symbols":{"BTC_USDT":"off"}})", 400, "invalid JSON body"},
      {R"({"symbols":{"BTC/USDT":true,"BTC_USDT":false}})", 400, "invalid JSON body"},
      {R"({"symbols":[]})", 400, "invalid JSON body"},
  };
  for (const Case& c : refused) {
    Reply r = Call("PUT", route, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.Message(), c.message) << c.body;
    // Nothing was switched.
    auto symbols = Call("GET", "/api/engine/configs/active").JSON()["session"]["symbols"];
    // A symbol carries "disabled_at" only while it is disabled, so its absence shows that BTC_USDT
    // is still on after the refusal.
    EXPECT_FALSE(symbols["BTC_USDT"].contains("disabled_at")) << c.body;
  }

  // Sent with a slash, yet the session in the message names the symbol with an underscore.
  EXPECT_EQ(Call("PUT", route, R"({"symbols":{"BTC/USDT":false}})").status, 204);
  nlohmann::json update = NextMessage(**ws);
  EXPECT_EQ(update["topic"], "pub~update@engine.configs.active.session");
  EXPECT_EQ(update["payload"]["config"]["name"], "c");
  EXPECT_TRUE(update["payload"]["session"]["symbols"]["BTC_USDT"].contains("disabled_at"));
  // The other spelling finds the symbol already off, so the state is kept by symbol and not by the
  // text of the request.
  Reply again = Call("PUT", route, R"({"symbols":{"BTC_USDT":false}})");
  EXPECT_EQ(again.Message(), "BTC_USDT symbol is already disabled");

  // The main loop's bookkeeping (one cycle each) is announced on the same
  // topic.
  env_.configs->Active()->UpdateSession(1);
  // This is the next message after the switch, so the refused repeat in between was not announced.
  update = NextMessage(**ws);
  EXPECT_EQ(update["topic"], "pub~update@engine.configs.active.session");
  EXPECT_TRUE(update["payload"]["session"]["symbols"]["ETH_USDT"].contains("disabled_at"))
      << update.dump();
}

// Goes from refused bodies to one stored record, then reads that record back by id, by count and
// by page.
TEST_F(EngineConfigAPITest, CreateFetchListCount) {
  // A valid scheme, so that in the first refused case only the name can be at fault.
  const std::string scheme = Env::EngineScheme({"BTC_USDT"}).dump();
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // A missing scheme and an empty one are both "invalid scheme". A scheme of 5 is no object at
  // all, has no member to name, and so counts as a bad body like a name of 5.
  const Case refused[] = {
      {R"({"name":"bad name","scheme":)" + scheme + "}", 400, "invalid name"},
      {R"({"name":"c"})", 400, "invalid scheme"},
      {R"({"name":"c","scheme":{}})", 400, "invalid scheme"},
      {R"({"name":"c","scheme":5})", 400, "invalid JSON body"},
      {R"({"name":5})", 400, "invalid JSON body"},
      {"[]", 400, "invalid JSON body"},
  };
  for (const Case& c : refused) {
    Reply r = Call("POST", "/api/engine/configs", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.Message(), c.message) << c.body;
    // The header names a created record, so a refusal must not carry it.
    EXPECT_FALSE(r.HasHeader("location")) << c.body;
  }
  Reply invalid = Call("POST", "/api/engine/configs", R"({"name":"c","scheme":{}})");
  EXPECT_TRUE(invalid.JSON()["data"].contains("scheme_errors")) << invalid.body;

  // The scheme holds a token, which the searches of the raw answers below must not find.
  nlohmann::json body = {{"name", "c"}, {"scheme", Env::EngineScheme({"BTC_USDT"}, "1:t0ken")}};
  Reply made = Call("POST", "/api/engine/configs", body.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  std::string id = made.JSON()["id"];
  EXPECT_EQ(made.Header("location"), "/api/engine/configs/" + id);
  // The record leaves an emptied Telegram section out of its public form.
  EXPECT_EQ(made.body.find("1:t0ken"), std::string::npos);
  // The name is already taken by now, yet the reader gets 403: the permission decides first. The
  // writer sends the same body next and hears about the name.
  EXPECT_EQ(env_.Call("POST", "/api/engine/configs", body.dump(), reader_).status, 403);
  Reply taken = Call("POST", "/api/engine/configs", body.dump());
  EXPECT_EQ(taken.Message(), "name is already in use");

  EXPECT_EQ(env_.Call("GET", "/api/engine/configs/" + id, "", reader_).JSON()["name"], "c");
  EXPECT_EQ(Call("GET", "/api/engine/configs/" + NewSortableID()).status, 404);
  // "x" does not have the form of an id and is refused before any lookup, while the well-formed id
  // above is looked up and not found. "count" below is a route of its own and is not read as an
  // id.
  EXPECT_EQ(Call("GET", "/api/engine/configs/x").Message(), "invalid id");
  EXPECT_EQ(Call("GET", "/api/engine/configs/count").JSON(), nlohmann::json({{"count", 1}}));
  // The limit has no default: a list request without it is refused.
  EXPECT_EQ(Call("GET", "/api/engine/configs").Message(), "invalid limit");
  Reply page = Call("GET", "/api/engine/configs?limit=1&page=1");
  EXPECT_EQ(page.body.find("1:t0ken"), std::string::npos);
  EXPECT_EQ(page.JSON()["page_count"], 1);
  // One record at limit 1 makes one page, so page 3 lies past the end. It gives an empty array and
  // not an error, and page_count still says 1.
  Reply past = Call("GET", "/api/engine/configs?limit=1&page=3");
  EXPECT_EQ(past.JSON()["configs"], nlohmann::json::array());
  EXPECT_EQ(past.JSON()["page_count"], 1);
  EXPECT_TRUE(Call("GET", "/api/engine/configs?limit=1&page=1&omissions=scheme")
                  .JSON()["configs"][0]["scheme"]
                  .is_null());
}

// A member of the wrong kind, or a keyword no kind has, is refused as a
// field error at its member, in the form of the validation errors; broken
// JSON stays "invalid JSON body", and nothing is stored.
TEST_F(EngineConfigAPITest, AWrongValueInsideTheSchemeIsNamedAtItsMember) {
  struct Case {
    std::string at;  // where the wrong value goes (a JSON pointer)
    nlohmann::json value;
    nlohmann::json fields;  // the "scheme_errors" expected
  };
  // A valid tool. It takes index 0 of the sequence case below, so the wrong member must be
  // reported under "1".
  const nlohmann::json sma = {{"type", "sma"}, {"length", 3}, {"field", "close"}};
  // Each expected object repeats the path to the wrong member, with array positions as text keys:
  // tools[0].field becomes "tools", "0", "field". In these initializer lists, pairs that start
  // with a string make an object. The list that begins with sma stays an array, because sma is
  // already an object and not such a pair.
  const Case cases[] = {
      {"/engine/cycle/cooldown", 5, {{"engine", {{"cycle", {{"cooldown", "invalid cooldown"}}}}}}},
      {"/engine/symbol/lineup/BTC_USDT",
       "yes",
       {{"engine", {{"symbol", {{"lineup", {{"BTC_USDT", "invalid lineup"}}}}}}}}},
      {"/strategies/s/candle_interval",
       7,
       {{"strategies", {{"s", {{"candle_interval", "invalid interval"}}}}}}},
      {"/strategies/s/tools/0",
       {{"type", "sma"}, {"length", 3}, {"field", "closing"}},
       {{"strategies", {{"s", {{"tools", {{"0", {{"field", "invalid candle field"}}}}}}}}}}},
      // A key matched without regard to case is named as written.
      {"/strategies/s/tools/0",
       {{"type", "sma"}, {"Length", "ten"}},
       {{"strategies", {{"s", {{"tools", {{"0", {{"Length", "invalid length"}}}}}}}}}}},
      {"/strategies/s/tools/0",
       {{"type", "vwap"}},
       {{"strategies", {{"s", {{"tools", {{"0", {{"type", "unknown type"}}}}}}}}}}},
      {"/strategies/s/tools/0",
       {{"type", "sequence"},
        {"tools", {sma, {{"type", "sma"}, {"condition", {{"operator", 5}}}}}}},
       {{"strategies",
         {{"s",
           {{"tools",
             {{"0",
               {{"tools", {{"1", {{"condition", {{"operator", "invalid operator"}}}}}}}}}}}}}}}}},
      {"/strategies/s/outcomes/0",
       {{"type", "order-placer"}, {"quantity", "lots"}, {"side", "buy"}},
       {{"strategies", {{"s", {{"outcomes", {{"0", {{"quantity", "invalid quantity"}}}}}}}}}}},
      {"/scouts",
       {{"telegram", {{"token", 5}}}},
       {{"scouts", {{"telegram", {{"token", "invalid token"}}}}}}},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so the wrong value of one case cannot show up in the errors of the
    // next.
    nlohmann::json scheme = Env::EngineScheme({"BTC_USDT"});
    // Assigning through a JSON pointer replaces a member the scheme has and adds one it lacks, so
    // a case can also bring in a whole section.
    scheme[nlohmann::json::json_pointer(c.at)] = c.value;
    nlohmann::json body = {{"name", "c"}, {"scheme", scheme}};
    Reply r = Call("POST", "/api/engine/configs", body.dump());
    EXPECT_EQ(r.status, 400) << c.at << " " << r.body;
    EXPECT_EQ(r.Message(), "invalid scheme") << c.at;
    EXPECT_EQ(r.JSON()["data"]["scheme_errors"], c.fields) << c.at << " " << r.body;
  }
  EXPECT_EQ(Call("GET", "/api/engine/configs/count").JSON(), nlohmann::json({{"count", 0}}));

  // An update says the same and keeps the stored record.
  nlohmann::json good = {{"name", "c"}, {"scheme", Env::EngineScheme({"BTC_USDT"})}};
  Reply made = Call("POST", "/api/engine/configs", good.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  std::string id = made.JSON()["id"];
  nlohmann::json bad = good;
  // Only the first outcome is spoiled; the name and the rest of the scheme stay valid, so the
  // refusal can come from nothing else.
  bad["scheme"]["strategies"]["s"]["outcomes"][0] = {{"type", "order-placer"},
                                                     {"quantity", "lots"}};
  Reply refused = Call("PATCH", "/api/engine/configs/" + id, bad.dump());
  EXPECT_EQ(refused.Message(), "invalid scheme");
  EXPECT_EQ(refused.JSON()["data"]["scheme_errors"]["strategies"]["s"]["outcomes"]["0"]["quantity"],
            "invalid quantity");
  // Compared with what was sent at creation, which shows that the refused PATCH left the outcomes
  // as they were.
  EXPECT_EQ(
      Call("GET", "/api/engine/configs/" + id).JSON()["scheme"]["strategies"]["s"]["outcomes"],
      good["scheme"]["strategies"]["s"]["outcomes"]);
  // Broken JSON names nothing.
  for (const std::string text :
       {R"({"name":"c","scheme":{"engine":)", R"({"name":"c","scheme":5})"}) {
    // The first text breaks off inside the scheme; the second is whole JSON whose scheme is not an
    // object. Neither has a member to point at, so the answer carries no "data".
    Reply r = Call("POST", "/api/engine/configs", text);
    EXPECT_EQ(r.Message(), "invalid JSON body") << text;
    EXPECT_FALSE(r.JSON().contains("data")) << r.body;
  }
}

// A stored Telegram token shows as "scouts" with an empty token in every
// answer that holds the configuration; a PATCH without "scouts" removes it.
TEST_F(EngineConfigAPITest, TelegramShowsWithoutItsTokenAndGoesWithTheScoutsSection) {
  // Compared as a whole, so the section must hold an empty token and nothing else.
  const nlohmann::json hidden = nlohmann::json::parse(R"({"telegram":{"token":""}})");
  nlohmann::json body = {{"name", "tg"}, {"scheme", Env::EngineScheme({"BTC_USDT"}, "1:t0ken")}};
  Reply made = Call("POST", "/api/engine/configs", body.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.JSON()["id"];
  // The counterpart without a token: "scouts" must be absent here, so its presence elsewhere tells
  // that a token is stored.
  const std::string plain = env_.AddEngineConfig("plain", {"BTC_USDT"});

  EXPECT_EQ(made.JSON()["scheme"]["scouts"], hidden);
  Reply got = Call("GET", "/api/engine/configs/" + id);
  EXPECT_EQ(got.JSON()["scheme"]["scouts"], hidden) << got.body;
  EXPECT_FALSE(Call("GET", "/api/engine/configs/" + plain).JSON()["scheme"].contains("scouts"));
  Reply page = Call("GET", "/api/engine/configs?limit=10&page=1");
  const nlohmann::json listed = page.JSON();
  ASSERT_EQ(listed["configs"].size(), 2u) << page.body;
  for (const nlohmann::json& c : listed["configs"]) {
    // Both sides are booleans, so this asks for the section on the record with the token and for
    // its absence on the other.
    EXPECT_EQ(c["scheme"].contains("scouts"), c["id"] == id) << c.dump();
    if (c["id"] == id) {
      EXPECT_EQ(c["scheme"]["scouts"], hidden);
    }
  }
  // The raw text is searched, so a token under any member of these answers would be found.
  for (const Reply& r : {made, got, page}) {
    EXPECT_EQ(r.body.find("1:t0ken"), std::string::npos);
  }

  // Without "scouts" the configuration has no Telegram any more.
  nlohmann::json scheme = got.JSON()["scheme"];
  // Removing the section differs from sending it with an empty token: the empty token keeps the
  // stored one, the missing section drops it.
  scheme.erase("scouts");
  ASSERT_EQ(Call("PATCH", "/api/engine/configs/" + id, nlohmann::json({{"scheme", scheme}}).dump())
                .status,
            204);
  auto stored = env_.system->FetchEngineConfigByID(Context(), id);
  ASSERT_TRUE(stored);
  // Read from the store because the API shows a stored token as empty text; the stored scheme
  // tells directly that it is gone.
  EXPECT_FALSE(nlohmann::json::parse(*stored->Scheme->Value()).contains("scouts"));
  EXPECT_FALSE(Call("GET", "/api/engine/configs/" + id).JSON()["scheme"].contains("scouts"));
}

// Uses three records: one with a token for updates, one whose name is taken and which is deleted
// at the end, and one that becomes active.
TEST_F(EngineConfigAPITest, UpdatesAndDeletes) {
  std::string id = env_.AddEngineConfig("c", {"BTC_USDT"}, "1:secret-token");
  std::string other = env_.AddEngineConfig("other", {"BTC_USDT"});
  std::string live = env_.AddEngineConfig("live", {"BTC_USDT"});
  // Reads the store at each call, so it gives the token as it is after the latest PATCH; the API
  // cannot show it.
  auto stored_token = [&] {
    auto c = env_.system->FetchEngineConfigByID(Context(), id);
    return nlohmann::json::parse(*c->Scheme->Value())["scouts"]["telegram"]["token"];
  };
  // Sent back as fetched (token empty): the stored token stays.
  Reply got = Call("GET", "/api/engine/configs/" + id);
  EXPECT_EQ(got.body.find("secret-token"), std::string::npos);
  nlohmann::json fetched = got.JSON();
  Time before = *Time::ParseRFC3339(fetched["updated_at"].get<std::string>());
  // The whole fetched record goes back, its id and times included, and the extra members do not
  // get it refused.
  EXPECT_EQ(Call("PATCH", "/api/engine/configs/" + id, fetched.dump()).status, 204);
  EXPECT_EQ(stored_token(), "1:secret-token");
  // Creating without a scheme is refused, but an update may leave out both name and scheme and
  // keeps the stored ones.
  EXPECT_EQ(Call("PATCH", "/api/engine/configs/" + id, "{}").status, 204);
  nlohmann::json after = Call("GET", "/api/engine/configs/" + id).JSON();
  // The update time moves although neither PATCH changed the content.
  EXPECT_GT(*Time::ParseRFC3339(after["updated_at"].get<std::string>()), before);
  EXPECT_EQ(after["scheme"]["engine"], fetched["scheme"]["engine"]);

  EXPECT_EQ(Call("PATCH", "/api/engine/configs/" + id, R"({"name":"other"})").Message(),
            "name is already in use");
  EXPECT_EQ(Call("PATCH", "/api/engine/configs/" + NewSortableID(), "{}").status, 404);
  EXPECT_EQ(Call("PATCH", "/api/engine/configs/" + id, "").Message(), "invalid JSON body");

  // The active configuration: replaced and announced while not frozen.
  ASSERT_EQ(Call("PUT", "/api/engine/configs/active", R"({"id":")" + live + R"("})").status, 204);
  auto ws = env_.Dial(reader_);
  ASSERT_TRUE(ws);
  ASSERT_TRUE(Env::Subscribe(**ws, "activation@engine.configs.active"));
  // The subscription began after the activation, so the first message is the one for this PATCH:
  // an update of the active configuration is announced on the activation topic.
  EXPECT_EQ(Call("PATCH", "/api/engine/configs/" + live, R"({"name":"renamed"})").status, 204);
  EXPECT_EQ(NextMessage(**ws)["payload"]["name"], "renamed");
  env_.configs->FreezeActive();
  // Even an update that would change nothing is refused while the configuration is frozen.
  EXPECT_EQ(Call("PATCH", "/api/engine/configs/" + live, "{}").Message(),
            "the active config is frozen");
  env_.configs->UnfreezeActive();

  // The freeze is already lifted, so this refusal rests on the record being active.
  Reply active = Call("DELETE", "/api/engine/configs/" + live);
  EXPECT_EQ(active.status, 403);
  EXPECT_EQ(active.Message(), "operation cannot be performed on an active config");
  // Deleting an id that no record has succeeds like a real deletion, so a repeated DELETE does no
  // harm. That the record is really gone is shown by the 404 below.
  EXPECT_EQ(Call("DELETE", "/api/engine/configs/" + NewSortableID()).status, 204);
  EXPECT_EQ(Call("DELETE", "/api/engine/configs/" + other).status, 204);
  EXPECT_EQ(Call("GET", "/api/engine/configs/" + other).status, 404);
}

}  // namespace
}  // namespace qv::remote::engineconfigs
