/*
 * Creates, copies and serializes the identity of an exchange instance. NewIdentity draws a code
 * name through NewCodename, fills in the id and time, and attaches the fresh flag, while
 * IdentityFromJSON rebuilds the stored fields without one. Clone changes only the underlying type,
 * which MarketExchange then prefers over the identity's own type.
 */
#include "06_records/exchutil/identity.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>

#include "01_vocab/base/ids.h"
#include "06_records/chartutil/json_fields.h"

namespace qv::exchutil {

namespace {

// With 64 adjectives and 64 nouns there are 64 * 64 = 4096 code names, so two identities can draw
// the same one.
constexpr std::array<std::string_view, 64> kAdjectives = {
    "agile",  "amber",  "ancient", "arctic",    "azure",   "bold",    "brave",  "bright",
    "brisk",  "calm",   "clever",  "cobalt",    "cosmic",  "crimson", "crisp",  "daring",
    "deep",   "dusky",  "eager",   "early",     "emerald", "fabled",  "fierce", "gentle",
    "gilded", "glad",   "golden",  "grand",     "hidden",  "humble",  "ivory",  "jolly",
    "keen",   "lively", "lucky",   "lunar",     "mellow",  "misty",   "noble",  "quiet",
    "rapid",  "rosy",   "rugged",  "russet",    "sage",    "scarlet", "silent", "silver",
    "sleek",  "solar",  "stark",   "steady",    "stormy",  "sunny",   "swift",  "tawny",
    "tidal",  "true",   "vivid",   "wandering", "wild",    "wise",    "young",  "zesty",
};

constexpr std::array<std::string_view, 64> kNouns = {
    "albatross", "badger",  "beacon",  "bison",   "canyon",  "cedar",   "comet",  "condor",
    "coyote",    "delta",   "dolphin", "dune",    "eagle",   "ember",   "falcon", "fjord",
    "fox",       "gazelle", "glacier", "harbor",  "hawk",    "heron",   "ibex",   "island",
    "jaguar",    "kestrel", "lagoon",  "lantern", "lynx",    "maple",   "meadow", "meteor",
    "moose",     "nebula",  "orca",    "osprey",  "otter",   "panther", "pebble", "pine",
    "prairie",   "quasar",  "raven",   "reef",    "river",   "sparrow", "summit", "tundra",
    "thicket",   "tiger",   "timber",  "valley",  "viper",   "walrus",  "willow", "wolf",
    "wren",      "yak",     "zebra",   "aurora",  "boulder", "cliff",   "grove",  "harrier",
};

}  // namespace

std::span<const std::string_view> CodenameAdjectives() { return kAdjectives; }
std::span<const std::string_view> CodenameNouns() { return kNouns; }

std::string Identity::MarketExchange() const {
  const std::string& kind = underlying_type_.empty() ? Type : underlying_type_;
  // The id is the identity's own even when "custom" comes from the underlying type: a paper
  // identity cloned with "custom" yields "custom-" and the paper id.
  if (kind == "custom") return "custom-" + ID;
  return kind;
}

Identity Identity::Clone(std::string underlying_type) const {
  // The member-wise copy also copies the fresh_ pointer, so both identities point at one flag.
  Identity out = *this;
  out.underlying_type_ = std::move(underlying_type);
  return out;
}

Result<std::string> NewCodename() {
  uint64_t seed = 0;
  // RAND_bytes returns 1 on success; any other result leaves the seed unusable, so no name is
  // drawn from it.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof(seed)) != 1) {
    return Fail(NewError("cannot read a random seed"));
  }
  std::mt19937_64 gen(seed);
  // The distribution includes both bounds, hence size() - 1: indices run from 0 to 63.
  std::uniform_int_distribution<std::size_t> adjective(0, kAdjectives.size() - 1);
  std::uniform_int_distribution<std::size_t> noun(0, kNouns.size() - 1);
  return std::string(kAdjectives[adjective(gen)]) + "-" + std::string(kNouns[noun(gen)]);
}

Result<Identity> NewIdentity(std::string type) {
  Result<std::string> codename = NewCodename();
  if (!codename) return Fail(codename.error());
  Identity id;
  id.ID = NewSortableID();
  id.Type = std::move(type);
  id.Codename = std::move(*codename);
  id.CreatedAt = Now();
  id.fresh_ = std::make_shared<std::atomic<bool>>(true);
  return id;
}

// An ordered_json keeps insertion order, so the order of these assignments is the order of the
// keys in the output.
void to_json(nlohmann::ordered_json& j, const Identity& id) {
  j = nlohmann::ordered_json::object();
  j["id"] = id.ID;
  j["type"] = id.Type;
  j["codename"] = id.Codename;
  j["created_at"] = id.CreatedAt.FormatRFC3339();
}

Result<Identity> IdentityFromJSON(const nlohmann::json& j) {
  namespace jf = chartutil::json_fields;
  if (!j.is_object()) return Fail(jf::Invalid("identity"));
  Identity id;
  // The braced list runs all four reads before the loop starts, and the loop returns the first
  // error in list order. If both "type" and "created_at" are bad, the caller hears about "type".
  for (Error err : {jf::ReadString(j, "id", &id.ID), jf::ReadString(j, "type", &id.Type),
                    jf::ReadString(j, "codename", &id.Codename),
                    jf::ReadTime(j, "created_at", &id.CreatedAt)}) {
    if (err) return Fail(err);
  }
  return id;
}

}  // namespace qv::exchutil
