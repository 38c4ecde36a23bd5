/*
 * Decodes raw query strings into a sample record and compares its fields with the expected values.
 * Filter mixes an embedded record, scalars, a list and two types with UnmarshalText, so one query
 * runs through the different branches of Convert and DecodeFields. Decode wraps the text in a GET
 * request, which makes the query the only source of values, and returns the filled record or the
 * error.
 */
#include "05_http/httpserver/form.h"

#include <gtest/gtest.h>

namespace qv::httpserver {
namespace {

// UnmarshalText returns nothing here, so Convert counts it as a success. The added "!" proves that
// the method ran and the text was not simply copied.
struct Keyword {
  std::string v;
  void UnmarshalText(std::string_view t) { v = std::string(t) + "!"; }
};

// UnmarshalText returns an Error here, which Convert turns into false; the caller then sees
// ErrInvalidFormData, not "bad".
struct Strict {
  int n = 0;
  Error UnmarshalText(std::string_view t) {
    if (t != "ok") return NewError("bad");
    n = 1;
    return Error();
  }
};

struct Paging {
  uint32_t page = 0;
  static constexpr auto kFields =
      record::Fields(record::FieldDecl("Page", "page", &Paging::page).Form("page"));
};

struct Filter {
  Paging paging;
  std::string name;
  bool active = false;
  int16_t offset = 0;
  double ratio = 0;
  std::vector<std::string> tags;
  Keyword kind;
  Strict mode;
  std::string unformed = "kept";
  static constexpr auto kFields =
      record::Fields(record::FieldDecl("Paging", "", &Filter::paging).Embedded(),
                     record::FieldDecl("Name", "name", &Filter::name).Form("name"),
                     record::FieldDecl("Active", "active", &Filter::active).Form("active"),
                     record::FieldDecl("Offset", "offset", &Filter::offset).Form("offset"),
                     record::FieldDecl("Ratio", "ratio", &Filter::ratio).Form("ratio"),
                     record::FieldDecl("Tags", "tags", &Filter::tags).Form("tag"),
                     record::FieldDecl("Kind", "kind", &Filter::kind).Form("kind"),
                     record::FieldDecl("Mode", "mode", &Filter::mode).Form("mode"),
                     record::FieldDecl("Unformed", "unformed", &Filter::unformed));
};

Result<Filter> Decode(std::string query) {
  Request r;
  r.method = "GET";
  r.raw_query = std::move(query);
  Filter f;
  if (Error err = DecodeForm(r, f)) return Fail(err);
  return f;
}

TEST(FormTest, DecodesDeclaredFormKeys) {
  auto f = Decode(
      "page=3&name=a&name=b+c&active=true&offset=-7&ratio=0.5&tag=x&tag=&tag=y&kind=k&mode=ok"
      "&Unformed=no&unknown=1");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->paging.page, 3u);
  EXPECT_EQ(f->name, "b c");  // the last value counts
  EXPECT_TRUE(f->active);
  EXPECT_EQ(f->offset, -7);
  EXPECT_EQ(f->ratio, 0.5);
  EXPECT_EQ(f->tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(f->kind.v, "k!");
  EXPECT_EQ(f->mode.n, 1);
  EXPECT_EQ(f->unformed, "kept");

  // Empty values are skipped before conversion, so "active=" keeps the default although ParseBool
  // would refuse an empty text.
  auto empty = Decode("name=&active=");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->name, "");
  EXPECT_FALSE(empty->active);

  // 4294967296 is one above the uint32_t maximum, and 40000 fits int64_t but not int16_t (32767).
  // "%zz" already fails in FormValues, before a field is decoded.
  for (std::string bad : {"page=-1", "page=4294967296", "active=yes", "offset=40000", "offset=1.5",
                          "ratio=abc", "ratio=1e999", "mode=no", "name=%zz"}) {
    auto b = Decode(bad);
    ASSERT_FALSE(b) << bad;
    EXPECT_EQ(b.error(), ErrInvalidFormData) << bad;
  }
}

}  // namespace
}  // namespace qv::httpserver
