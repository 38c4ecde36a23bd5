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
  std::string URL;
  std::string Key;
  static constexpr auto kFields = Fields(FieldDecl("URL", "url", &Target::URL),
                                         FieldDecl("Key", "key", &Target::Key).OmitEmpty());
};

struct Extra {
  std::string Tag;
  static constexpr auto kFields = Fields(FieldDecl("Tag", "tag", &Extra::Tag));
};

struct Node : Target {
  std::vector<int64_t> Rooms;
  int64_t Count = 0;
  Target Fallback;
  std::shared_ptr<Extra> More;
  std::string Note;
  int Secret = 7;
  static constexpr auto kFields = Fields(
      BaseDecl<Node, Target>("Target"), FieldDecl("Rooms", "rooms", &Node::Rooms).OmitEmpty(),
      FieldDecl("Count", "count", &Node::Count).OmitEmpty(),
      FieldDecl("Fallback", "fallback", &Node::Fallback),
      FieldDecl("More", "", &Node::More).Embedded(),
      FieldDecl("Note", "", &Node::Note),  // no key of its own: not written
      FieldDecl("Secret", "-", &Node::Secret));
};

std::string Written(const Node& n) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["type"] = "node";
  WriteJSONFields(out, n);
  return out.dump();
}

TEST(WriteJSONFieldsTest, DeclaredOrderEmbeddedRecordsAndEmptyFields) {
  // Empty texts, containers and zero values declared OmitEmpty are left
  // out, other fields are written even when empty; a missing embedded
  // record adds nothing.
  Node n;
  n.Note = "kept out";
  EXPECT_EQ(Written(n), R"({"type":"node","url":"","fallback":{"url":""}})");

  n.URL = "https://h/x";
  n.Key = "k";
  n.Rooms = {1, 2};
  n.Count = 3;
  n.Fallback.URL = "https://b";
  n.More = std::make_shared<Extra>(Extra{.Tag = "t"});
  EXPECT_EQ(Written(n), R"({"type":"node","url":"https://h/x","key":"k","rooms":[1,2],"count":3,)"
                        R"("fallback":{"url":"https://b"},"tag":"t"})");
}

}  // namespace
}  // namespace qv::record
