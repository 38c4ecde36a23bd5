/*
 * Feeds small documents to the parser and checks what the trackers make of them. ParseAll hands
 * each expression to a fresh SeenTracker in document order and stops at the first error, so each
 * case shows one refusal or none. KeyTracker is driven directly with the parser's expressions.
 */
#include "02_util/toml/tracker.h"

#include <gtest/gtest.h>

#include <string>

#include "02_util/toml/test_helpers.h"

namespace qv::toml {
namespace {

using testing::ParseAll;

TEST(SeenTracker, Refusals) {
  struct Case {
    std::string doc;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"a = 1\na = 2", "toml: key a is already defined"},
      {"a = 1\n'a' = 2", "toml: key a is already defined"},
      {"\"a\\u0062\" = 1\nab = 2", "toml: key ab is already defined"},
      {"[[t]]\nk = 1\n[[t]]\nk = 2", ""},
      {"[t]\n[t]", "toml: table t already exists"},
      {"[a.b]\n[a]\n[a]", "toml: table a already exists"},
      {"[a.b]\n[a]", ""},
      {"[x]\na.b = 1\n[x.a]", "toml: table a already exists"},
      {"[x]\na.b = 1\n[x.a.c]", ""},
      {"[a.b]\n[a]\nb.c = 1",
       "toml: cannot redefine table b that has already been explicitly defined"},
      {"a = 1\na.b = 2", "toml: expected a to be a table, not a value"},
      {"a = 1\n[a.b]", "toml: expected a to be a table, not a value"},
      {"[[a]]\n[a]", "toml: key a should be a table, not a array table"},
      {"[a]\n[[a]]", "toml: key a already exists as a table,  but should be an array table"},
      {"a = []\n[[a]]", "toml: key a already exists as a value,  but should be an array table"},
      {"a = {x = 1}\na.y = 2", "toml: expected a to be a table, not a value"},
      {"a = {x = 1}\n[a.b]", "toml: expected a to be a table, not a value"},
      {"a = {x = 1, x = 2}", "toml: key x is already defined"},
      {"a = {x.y = 1, x = 2}", "toml: key x is already defined"},
      {"a = {x = 1}\nb = {x = 1}", ""},
      {"a = [{x = 1}, {x = 2}]", ""},
      {"a = [[{x = 1, x = 2}]]", "toml: key x is already defined"},
      {"a = {b = {c = 1}, d = {c = 2}}", ""},
      {"[[a]]\n[a.b]\nx = 1\n[[a]]\n[a.b]\nx = 2", ""},
      {"[[a]]\n[[a.b]]\n[[a]]\n[[a.b]]\n[[a.b]]", ""},
      {"a.b = 1\na.c = 2\n[z]\na.d = 3", ""},
      {"[a]\nb.c = 1\n[a.b.d]", ""},
  };
  for (const auto& c : cases) {
    Error err;
    // Parser errors arrive in err too, so an accepted case also proves that the document parses.
    ParseAll(c.doc, &err);
    EXPECT_EQ(err.Text(), c.want) << c.doc;
    if (err) {
      EXPECT_EQ(err.As<decodeError>(), nullptr) << "tracker errors carry no position";
    }
  }
}

TEST(SeenTracker, ManyArrayElementsReuseSlots) {
  std::string doc;
  // Each element adds id, name and first. The next header frees those three slots and the
  // following keys take them again, so the tracker stays at five entries with the root and item.
  // Without that clearing, the second id would be refused as a duplicate.
  for (int i = 0; i < 2000; i++) doc += "[[item]]\nid = 1\nname.first = 'x'\n";
  Error err;
  ParseAll(doc, &err);
  EXPECT_FALSE(err) << err.Text();
}

TEST(KeyTracker, PushAndPop) {
  parser p;
  p.Reset("[a.b]\nc.'d e' = 1");
  KeyTracker k;
  ASSERT_TRUE(p.NextExpression());
  k.Push(p.Expression());
  ASSERT_TRUE(p.NextExpression());
  // The parts are copied, so a and b remain after the parser has moved on. The quoted 'd e' counts
  // as one part.
  k.Push(p.Expression());
  EXPECT_EQ(k.Key(), (std::vector<std::string>{"a", "b", "c", "d e"}));
  // Removes two parts, as many as the key last pushed has.
  k.Pop(p.Expression());
  EXPECT_EQ(k.Key(), (std::vector<std::string>{"a", "b"}));
  k.reset();
  EXPECT_TRUE(k.Key().empty());
}

}  // namespace
}  // namespace qv::toml
