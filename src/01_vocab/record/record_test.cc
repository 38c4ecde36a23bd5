#include "01_vocab/record/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "01_vocab/record/type_name.h"

namespace qv::record {
namespace {

struct Base {
  std::string id;
  static constexpr auto kFields = Fields(FieldDecl("ID", "id", &Base::id));
};

struct Query : Base {
  uint64_t limit = 0;
  std::string note;
  int secret = 0;
  static constexpr auto kFields = Fields(
      BaseDecl<Query, Base>("Base"), FieldDecl("Limit", "limit", &Query::limit).Form("limit"),
      FieldDecl("Note", "", &Query::note).OmitEmpty().TOML("note"),
      FieldDecl("Secret", "-", &Query::secret));
};

// Messages name types as written: scalars plainly, records with their
// namespaces, templates with their arguments.
static_assert(PrettyName<int>() == "int");
static_assert(PrettyName<Query>() == "qv::record::{anonymous}::Query");
static_assert(PrettyName<std::vector<Base>>() == "std::vector<qv::record::{anonymous}::Base>");
// The same text from GCC and from Clang (which spells names its own way).
static_assert(PrettyName<std::map<std::string, std::vector<int>>>() ==
              "std::map<std::__cxx11::basic_string<char>, std::vector<int> >");

static_assert(Declared<Query>);
static_assert(!Declared<int>);
static_assert(kFieldCount<Query> == 4);
static_assert(std::get<1>(Query::kFields).form == "limit");
static_assert(std::get<2>(Query::kFields).KeyOrName() == "Note");
static_assert(std::get<3>(Query::kFields).OmittedFromJSON());
static_assert(std::get<0>(Query::kFields).IsEmbedded());

TEST(RecordTest, WalksFieldsWithTheirTypes) {
  Query q;
  std::vector<std::string> seen;
  // Generic code sets each field through its own C++ type.
  ForEachField(q, [&](const auto& decl, auto& field) {
    seen.emplace_back(decl.KeyOrName());
    using T = std::remove_cvref_t<decltype(field)>;
    if constexpr (std::is_same_v<T, uint64_t>) field = 15;
    if constexpr (std::is_same_v<T, std::string>) field.assign(1, 'n');
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"Base", "limit", "Note", "Secret"}));
  EXPECT_EQ(q.limit, 15u);
  EXPECT_EQ(q.note, "n");

  // Embedded declarations lead to the base's own declarations.
  ForEachField(std::get<0>(Query::kFields).Get(q),
               [](const auto&, auto& id) { id.assign(1, 'x'); });
  EXPECT_EQ(q.id, "x");

  seen.clear();
  const Query& cq = q;
  bool stopped = ForEachFieldReverse(cq, [&](const auto& decl, const auto&) {
    seen.emplace_back(decl.name);
    return decl.name == "Limit";
  });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(seen, (std::vector<std::string>{"Secret", "Note", "Limit"}));
}

}  // namespace
}  // namespace qv::record
