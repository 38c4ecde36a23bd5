// The request-side text of the HTTP layer: URL queries and form bodies
// (decoded onto records and into list queries), cookies, URL escapes and
// JSON bodies. The input's parts are the method, the content type, the raw
// query, the body and the Cookie header value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "01_vocab/base/decimal.h"
#include "01_vocab/record/record.h"
#include "05_http/httpserver/decode.h"
#include "05_http/httpserver/form.h"
#include "05_http/httpserver/header.h"
#include "05_http/httpserver/query.h"
#include "05_http/httpserver/request.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace httpserver = qv::httpserver;
using qv::record::FieldDecl;
using qv::record::Fields;

// A text type of its own, as keyword records have.
struct Keyword {
  std::string text;
  qv::Error UnmarshalText(std::string_view s) {
    if (s.size() > 16) return qv::NewError("too long");
    text = std::string(s);
    return {};
  }
};

struct Paging {
  uint64_t page = 0;
  static constexpr auto kFields = Fields(FieldDecl("Page", "", &Paging::page).Form("page"));
};

struct Filter {
  Paging paging;
  std::string name;
  bool active = false;
  int8_t small = 0;
  int64_t big = 0;
  uint16_t port = 0;
  double ratio = 0;
  float single = 0;
  std::vector<int32_t> ids;
  std::vector<std::string> tags;
  Keyword kind;
  std::vector<Keyword> kinds;
  static constexpr auto kFields = Fields(FieldDecl("Paging", "", &Filter::paging).Embedded(),
                                         FieldDecl("Name", "", &Filter::name).Form("name"),
                                         FieldDecl("Active", "", &Filter::active).Form("active"),
                                         FieldDecl("Small", "", &Filter::small).Form("small"),
                                         FieldDecl("Big", "", &Filter::big).Form("big"),
                                         FieldDecl("Port", "", &Filter::port).Form("port"),
                                         FieldDecl("Ratio", "", &Filter::ratio).Form("ratio"),
                                         FieldDecl("Single", "", &Filter::single).Form("single"),
                                         FieldDecl("Ids", "", &Filter::ids).Form("id"),
                                         FieldDecl("Tags", "", &Filter::tags).Form("tag"),
                                         FieldDecl("Kind", "", &Filter::kind).Form("kind"),
                                         FieldDecl("Kinds", "", &Filter::kinds).Form("kinds"));
};

constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
constexpr std::string_view kTypes[] = {"application/x-www-form-urlencoded",
                                       "application/x-www-form-urlencoded; charset=utf-8",
                                       "application/json", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::vector<std::string_view> parts = qv::fuzz::Split(qv::fuzz::AsText(data + 2, size - 2), 3);

  httpserver::Request r;
  r.method = std::string(kMethods[data[0] % 5]);
  std::string_view type = kTypes[data[1] % 4];
  if (!type.empty()) r.header.Add("Content-Type", type);
  r.raw_query = std::string(parts[0]);
  r.target = "/x?" + r.raw_query;
  r.path = "/x";
  r.body = std::string(parts[1]);
  r.header.Add("Cookie", parts[2]);

  (void)r.Query();
  (void)r.QueryError().Text();
  auto form = httpserver::FormValues(r);
  Filter f;
  (void)httpserver::DecodeForm(r, f).Text();
  if (auto q = httpserver::ParseQuery(r)) {
    (void)q->Validate().Text();
    nlohmann::ordered_json j;
    qv::listquery::to_json(j, *q);
  }
  (void)httpserver::ParseFirstJSON(r.body);
  (void)r.Cookie("session");

  // Escaping: what QueryEscape writes, Unescape reads back.
  for (std::string_view text : parts) {
    std::string escaped = httpserver::QueryEscape(text);
    auto back = httpserver::Unescape(escaped, true);
    if (!back || *back != text) qv::fuzz::Fail("an escaped text does not unescape to itself", text);
    (void)httpserver::Unescape(text, false);
  }
  // A query made of escaped pairs parses back to those pairs.
  if (form) {
    std::string query;
    for (const auto& [key, values] : *form) {
      for (const std::string& v : values) {
        if (!query.empty()) query += '&';
        query += httpserver::QueryEscape(key) + "=" + httpserver::QueryEscape(v);
      }
    }
    httpserver::Values again;
    if (qv::Error err = httpserver::ParseQueryString(query, again)) {
      qv::fuzz::Fail("an escaped query does not parse", query);
    }
    // Empty keys are skipped only when the pair is empty, so the forms match
    // wherever no pair is empty.
    for (const auto& [key, values] : again) {
      auto it = form->find(key);
      if (it == form->end() || it->second != values) {
        qv::fuzz::Fail("an escaped query parses to other values", query);
      }
    }
  }
  for (const auto& [name, value] : httpserver::ParseCookies(parts[2])) {
    (void)name;
    (void)value;
  }
  return 0;
}
