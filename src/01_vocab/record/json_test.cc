/*
 * Checks how WriteJSONFields adds a record's declared fields to a JSON object that already has
 * content. Node gathers the cases in one record: a base class, a nested record, an embedded
 * pointer, OmitEmpty fields and fields without a key. Written turns a Node into text, and the test
 * compares the whole text, so key order counts as well as content.
 */
#include "01_vocab/record/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qv::record {
namespace {

struct Target {
  std::string url;
  std::string key;
  static constexpr auto kFields = Fields(FieldDecl("URL", "url", &Target::url),
                                         FieldDecl("Key", "key", &Target::key).OmitEmpty());
};

struct Extra {
  std::string tag;
  static constexpr auto kFields = Fields(FieldDecl("Tag", "tag", &Extra::tag));
};

struct Node : Target {
  std::vector<int64_t> rooms;
  int64_t count = 0;
  Target fallback;
  std::shared_ptr<Extra> more;
  std::string note;
  // Non-zero, so it would show up in the expected text if the "-" key were not honoured.
  int secret = 7;
  static constexpr auto kFields = Fields(
      BaseDecl<Node, Target>("Target"), FieldDecl("Rooms", "rooms", &Node::rooms).OmitEmpty(),
      FieldDecl("Count", "count", &Node::count).OmitEmpty(),
      FieldDecl("Fallback", "fallback", &Node::fallback),
      FieldDecl("More", "", &Node::more).Embedded(),
      FieldDecl("Note", "", &Node::note),  // no key of its own: not written
      FieldDecl("Secret", "-", &Node::secret));
};

std::string Written(const Node& n) {
  // ordered_json keeps insertion order; plain nlohmann::json would sort the keys and hide the
  // declared order.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Set first, to show that existing keys survive and stay in front.
  out["type"] = "node";
  WriteJSONFields(out, n);
  return out.dump();
}

TEST(WriteJSONFieldsTest, DeclaredOrderEmbeddedRecordsAndEmptyFields) {
  // Empty texts, containers and zero values declared OmitEmpty are left
  // out, other fields are written even when empty; a missing embedded
  // record adds nothing.
  Node n;
  n.note = "kept out";
  EXPECT_EQ(Written(n), R"({"type":"node","url":"","fallback":{"url":""}})");

  n.url = "https://h/x";
  n.key = "k";
  n.rooms = {1, 2};
  n.count = 3;
  n.fallback.url = "https://b";
  n.more = std::make_shared<Extra>(Extra{.tag = "t"});
  EXPECT_EQ(Written(n), R"({"type":"node","url":"https://h/x","key":"k","rooms":[1,2],"count":3,)"
                        R"("fallback":{"url":"https://b"},"tag":"t"})");
}

}  // namespace
}  // namespace qv::record
