/*
 * Checks how a stored exchange configuration treats its secrets and identity when it is created,
 * updated, copied and written as JSON. Most cases build a configuration from JSON text, apply one
 * change and read the scheme back, either as a typed KeyedConfig or as JSON. The central rule is
 * that an update which omits a secret inherits the stored one only while the exchange kind and its
 * target stay the same. Refused changes must leave the configuration as it was.
 */
#include "06_records/exchange/config.h"

#include <gtest/gtest.h>

#include "02_util/errutil/status_error.h"
#include "10_exchange/exchange/scheme_test_util.h"

namespace qv::exchange {
namespace {

// Passes no identity, so New makes one. The scheme text must be valid for its kind, since the
// result is dereferenced.
exchange_scheme::Config Stored(std::string_view scheme) {
  auto c = exchange_scheme::New("main", ReadScheme(scheme), std::nullopt);
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return *c;
}

// Works only for a scheme whose producer is a KeyedConfig; for another, the reference cast throws
// std::bad_cast. The result points into the configuration's scheme, so it must not be used after
// that scheme is replaced.
const KeyedConfig& Keyed(const exchange_scheme::Config& c) {
  return dynamic_cast<const KeyedConfig&>(
      *dynamic_cast<const exchange_scheme::ProducerScheme&>(*c.Scheme).producer());
}

TEST(ExchangeConfig, UpdatesKeepStoredSecrets) {
  struct Case {
    const char* name;
    const char* stored;
    const char* update;
    const char* want_key;
    const char* want_secret;
  };
  // An empty secret and an absent one both mean "keep". In the second case the update brings k2
  // and no secret, which gives k2 with the stored s1. At another url nothing is inherited, so the
  // fourth case ends with two empty strings and the fifth with k2 alone.
  const Case cases[] = {
      {"binance keeps both", R"({"type":"binance","key":"k1","secret":"s1"})",
       R"({"type":"binance","key":"","secret":""})", "k1", "s1"},
      {"binance replaces one", R"({"type":"binance","key":"k1","secret":"s1"})",
       R"({"type":"binance","key":"k2"})", "k2", "s1"},
      {"custom key cannot be removed", R"({"type":"custom","url":{"http":"h"},"key":"k1"})",
       R"({"type":"custom","url":{"http":"h"}})", "k1", ""},
      // Secrets never follow the configuration to another server.
      {"custom at another url", R"({"type":"custom","url":{"http":"h"},"key":"k1","secret":"s1"})",
       R"({"type":"custom","url":{"http":"https://elsewhere"}})", "", ""},
      {"custom at another url with its own key",
       R"({"type":"custom","url":{"http":"h"},"key":"k1","secret":"s1"})",
       R"({"type":"custom","url":{"http":"h2"},"key":"k2"})", "k2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exchange_scheme::Config config = Stored(c.stored);
    auto changed = config.SetScheme(ReadScheme(c.update));
    ASSERT_TRUE(changed.has_value()) << changed.error().Text();
    // True is expected even in the first case, where key and secret end up as they were.
    EXPECT_TRUE(*changed);
    EXPECT_EQ(Keyed(config).key, c.want_key);
    EXPECT_EQ(Keyed(config).secret, c.want_secret);
  }

  // Paper: the source's secrets are kept while its kind stays.
  exchange_scheme::Config paper =
      Stored(R"({"type":"paper","source":{"type":"binance","key":"k","secret":"s"}})");
  ASSERT_TRUE(paper.SetScheme(ReadScheme(R"({"type":"paper","source":{"type":"binance"}})")));
  EXPECT_EQ(SchemeJSON(*paper.Scheme)["source"]["secret"], "s");
  // The secrets of binance are not handed to coinbase, so the new source has none and the update
  // is refused.
  auto other_kind = paper.SetScheme(ReadScheme(R"({"type":"paper","source":{"type":"coinbase"}})"));
  ASSERT_FALSE(other_kind.has_value());
  // ... and while the source stays at its address.
  exchange_scheme::Config paper_custom = Stored(
      R"({"type":"paper","source":{"type":"custom","url":{"http":"h"},"key":"k","secret":"s"}})");
  // The cash part changes as well, but only the source's address decides whether its key is kept.
  ASSERT_TRUE(
      paper_custom.SetScheme(ReadScheme(R"({"type":"paper","cash":{"asset":"USD","quantity":"5"},)"
                                        R"("source":{"type":"custom","url":{"http":"h"}}})")));
  EXPECT_EQ(SchemeJSON(*paper_custom.Scheme)["source"]["key"], "k");
  // Moving from h to h2 drops the key. The update still succeeds, because a custom source may go
  // without one.
  ASSERT_TRUE(paper_custom.SetScheme(
      ReadScheme(R"({"type":"paper","source":{"type":"custom","url":{"http":"h2"}}})")));
  EXPECT_FALSE(SchemeJSON(*paper_custom.Scheme)["source"].contains("key"));

  // A kind may name its own target: here only the host counts.
  auto kinds = std::make_shared<exchange_scheme::ProducerKinds>(*TestKinds());
  // Replaces the "custom" kind in a copy of the test kinds, leaving the shared ones alone. The
  // first function builds the producer; the second returns the target, which must compare equal
  // before and after an update for secrets to be kept.
  kinds->Add(
      "custom",
      [](const nlohmann::json& j) -> Result<std::shared_ptr<exchutil::Producer>> {
        auto c = std::make_shared<KeyedConfig>();
        c->type = "custom";
        c->key = j.value("key", "");
        c->url = j.value("url", nlohmann::json::object()).value("http", "");
        return c;
      },
      [](const nlohmann::json& j) -> nlohmann::json {
        std::string url = j.value("url", nlohmann::json::object()).value("http", "");
        // The search starts after the eight characters of the prefix, so its own slashes do not
        // count. A path such as /v1 is cut off; with no later slash, find gives npos and the whole
        // text is the target.
        return url.substr(0, url.find('/', std::string("https://").size()));
      });
  auto read = [&](std::string_view text) {
    auto scheme = std::make_shared<exchange_scheme::ProducerScheme>(kinds);
    // UnmarshalJSON returns an Error, which is false on success.
    EXPECT_FALSE(scheme->UnmarshalJSON(text));
    return scheme;
  };
  auto own = exchange_scheme::New(
      "own", read(R"({"type":"custom","url":{"http":"https://a.example/v1"},"key":"k"})"),
      std::nullopt);
  ASSERT_TRUE(own.has_value());
  // Only the path differs, v1 against v2, so the target is equal and the key stays.
  ASSERT_TRUE(own->SetScheme(read(R"({"type":"custom","url":{"http":"https://a.example/v2"}})")));
  EXPECT_EQ(Keyed(*own).key, "k");
  // The path is now the same and the host differs, so the key is dropped.
  ASSERT_TRUE(own->SetScheme(read(R"({"type":"custom","url":{"http":"https://b.example/v2"}})")));
  EXPECT_EQ(Keyed(*own).key, "");

  // Another kind keeps nothing and then fails validation.
  exchange_scheme::Config binance = Stored(R"({"type":"binance","key":"k1","secret":"s1"})");
  // Holds the stored scheme object; the last check compares pointers, so a refused update must not
  // even swap in an equal copy.
  auto before = binance.Scheme;
  auto refused = binance.SetScheme(ReadScheme(R"({"type":"coinbase","key":"","secret":""})"));
  ASSERT_FALSE(refused.has_value());
  // The message stays general, while the reason for the refusal travels in the status data.
  const auto* status = refused.error().As<errutil::StatusError>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code(), 400);
  EXPECT_EQ(status->message(), "invalid scheme");
  ASSERT_NE(status->data(), nullptr);
  EXPECT_EQ((*status->data())["scheme_errors"], "key and secret are required");
  EXPECT_EQ(binance.Scheme, before);
}

// Each case compares the cleared copy with an expected text, then checks that the original still
// holds its secrets.
TEST(ExchangeConfig, WithoutSecretsEmptiesEverySecretOfACopy) {
  struct Case {
    const char* name;
    const char* scheme;
    const char* want;  // the scheme's JSON without "build_info"
  };
  // The texts are compared as dumped, so member order and filled-in defaults count. Custom leaves
  // empty secrets out and fills ws from http, giving h twice; binance writes them as empty
  // strings; paper gains an empty cash asset with quantity 0.
  const Case cases[] = {
      {"binance", R"({"type":"binance","key":"k","secret":"s"})",
       R"({"key":"","secret":"","type":"binance"})"},
      {"custom", R"({"type":"custom","url":{"http":"h"},"key":"k","secret":"s"})",
       R"({"type":"custom","url":{"http":"h","ws":"h"}})"},
      {"paper", R"({"type":"paper","source":{"type":"binance","key":"k","secret":"s"}})",
       R"({"cash":{"asset":"","quantity":"0"},"source":{"key":"","secret":"","type":"binance"},)"
       R"("type":"paper"})"},
      {"placeholder", R"({"type":"__placeholder__","success":true})",
       R"({"success":true,"type":"__placeholder__"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exchange_scheme::Config config = Stored(c.scheme);
    // Taken before the call, so the later comparison shows whether clearing the copy reached the
    // original.
    const std::string stored = *config.Scheme->Value();
    auto clean = config.WithoutSecrets();
    ASSERT_TRUE(clean.has_value()) << clean.error().Text();
    auto j = SchemeJSON(*clean->Scheme);
    j.erase("build_info");
    EXPECT_EQ(j.dump(), c.want);
    EXPECT_EQ(*config.Scheme->Value(), stored);
    EXPECT_EQ(clean->ID, config.ID);
  }

  // A scheme kept as raw text is cleared by member names.
  exchange_scheme::Config raw = Stored(R"({"type":"binance","key":"k","secret":"s"})");
  // Swaps the typed scheme for plain text, so there is no producer to ask which members are
  // secret. The key and secret sit one level down, under source, and must be found there.
  raw.Scheme = std::make_shared<sqlutil::RawDocument>(
      exchange_scheme::ErrInvalidSchemeDataType,
      R"({"type":"paper","source":{"type":"coinbase","key":"k","secret":"s"}})");
  auto clean = raw.WithoutSecrets();
  ASSERT_TRUE(clean.has_value());
  EXPECT_EQ(SchemeJSON(*clean->Scheme)["source"].dump(),
            R"({"key":"","secret":"","type":"coinbase"})");
}

TEST(ExchangeConfig, CreateAndApplyInput) {
  const char* binance = R"({"type":"binance","key":"k","secret":"s"})";
  auto made = exchange_scheme::New("main", ReadScheme(binance), std::nullopt);
  ASSERT_TRUE(made.has_value());
  // With no identity given, New makes a fresh one of the scheme's own type.
  EXPECT_EQ(made->Identity.Type, "binance");
  EXPECT_TRUE(made->Identity.IsFresh());
  EXPECT_FALSE(made->Identity.ID.empty());

  auto other = exchutil::NewIdentity("binance");
  ASSERT_TRUE(other.has_value());
  // A given identity of the matching type is kept unchanged.
  auto kept = exchange_scheme::New("main", ReadScheme(binance), *other);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->Identity, *other);

  // Records of two exchanges never share an identity.
  auto coinbase = exchutil::NewIdentity("coinbase");
  ASSERT_TRUE(coinbase.has_value());
  auto mixed = exchange_scheme::New("main", ReadScheme(binance), *coinbase);
  ASSERT_FALSE(mixed.has_value());
  EXPECT_TRUE(mixed.error().Is(exchange_scheme::ErrInvalidIdentity));
  EXPECT_EQ(errutil::Code(mixed.error()), 400);
  // A copy, so the switch to another exchange leaves kept alone.
  exchange_scheme::Config switched = *kept;
  // The empty name means "leave it". The scheme moves to coinbase without an identity, so the old
  // binance one cannot stay: a fresh one is made, and the summary reports it.
  auto to_coinbase =
      switched.ApplyInput({.Name = "",
                           .Scheme = ReadScheme(R"({"type":"coinbase","key":"k","secret":"s"})"),
                           .Identity = std::nullopt});
  ASSERT_TRUE(to_coinbase.has_value()) << to_coinbase.error().Text();
  EXPECT_TRUE(to_coinbase->Identity);
  EXPECT_EQ(switched.Identity.Type, "coinbase");
  EXPECT_NE(switched.Identity.ID, other->ID);
  EXPECT_TRUE(switched.Identity.IsFresh());

  auto no_scheme = exchange_scheme::New("main", nullptr, std::nullopt);
  ASSERT_FALSE(no_scheme.has_value());
  EXPECT_EQ(errutil::Message(no_scheme.error()), "invalid scheme");
  auto bad_name = exchange_scheme::New("", ReadScheme(binance), std::nullopt);
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_EQ(errutil::Message(bad_name.error()), "invalid name");

  // An empty input changes nothing but the update time.
  exchange_scheme::Config c = *made;
  const auto scheme = c.Scheme;
  const auto identity = c.Identity;
  auto summary = c.ApplyInput({});
  ASSERT_TRUE(summary.has_value());
  // The summary flags stay false for the parts that the input left out.
  EXPECT_FALSE(summary->Name || summary->Scheme || summary->Identity);
  EXPECT_EQ(c.Name, "main");
  EXPECT_EQ(c.Scheme, scheme);
  EXPECT_EQ(c.Identity, identity);

  // The scheme repeats the stored content, yet its flag is set: the summary does not depend on the
  // content being different.
  auto full = c.ApplyInput({.Name = "second", .Scheme = ReadScheme(binance), .Identity = *other});
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(full->Name && full->Scheme && full->Identity);

  auto j = exchange_scheme::ConfigToJSON(c);
  ASSERT_TRUE(j.has_value());
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  // Comparing vectors fixes the order of the members as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "created_at", "updated_at", "used_at", "name",
                                            "scheme", "identity"}));
  // ConfigToJSON writes the secrets out; a caller that must hide them has to use WithoutSecrets
  // first.
  EXPECT_EQ((*j)["scheme"]["key"], "k");

  // Reading accepts a binance scheme without keys, which an update can still take from the stored
  // one. The identity member is ignored, so the input cannot set an identity through this JSON.
  auto in = exchange_scheme::InputFromJSON(
      nlohmann::json::parse(R"({"name":"x","scheme":{"type":"binance"},"identity":{"id":"i"}})"),
      TestKinds());
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->Name, "x");
  EXPECT_EQ(in->Scheme->Type(), "binance");
  EXPECT_FALSE(in->Identity.has_value());
  // A name that is not a string is an error rather than being converted.
  EXPECT_FALSE(exchange_scheme::InputFromJSON(nlohmann::json::parse(R"({"name":1})"), TestKinds())
                   .has_value());
}

}  // namespace
}  // namespace qv::exchange
