// Runs the TOML 1.0 conformance cases through the generic decoder: valid
// documents must decode to their tagged JSON, invalid ones must be refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "02_util/toml/decoder.h"
#include "02_util/toml/literals.h"
#include "02_util/toml/tagged_json.h"

namespace qv::toml {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Binary mode keeps line endings as they are, which matters for cases about carriage returns. A
// file that cannot be opened reads as an empty string, not as an error.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The cases live in the repository (tests/data/toml-test, with the suite's
// licence). ctest names the repository in QV_SOURCE_DIR; run by hand, the
// test looks for it from the working directory up.
fs::path CasesDir() {
  const fs::path cases = fs::path("tests") / "data" / "toml-test";
  if (const char* source = std::getenv("QV_SOURCE_DIR")) return fs::path(source) / cases;
  // Climbs one directory at a time. The root is its own parent, which ends the loop; the path
  // returned then need not exist, and the tests check it with is_directory.
  for (fs::path dir = fs::current_path();; dir = dir.parent_path()) {
    if (fs::is_directory(dir / cases) || dir == dir.parent_path()) return dir / cases;
  }
}

// How many cases the copy holds: a lost or unreadable case fails the test
// instead of shrinking it.
constexpr std::size_t kValidCases = 154;
constexpr std::size_t kInvalidCases = 381;

// Collects the .toml files below dir. Directory iteration has no fixed order, so the list is
// sorted to make failures appear in the same order on each run.
std::vector<fs::path> Documents(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".toml") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Tells a tagged scalar such as {"type": "integer", "value": "7"} from a table. A document table
// that has keys named type and value holds objects under them in the tagged form, so the string
// checks keep it from passing as a scalar. The contains checks must come first, because reading a
// missing key of a const object is undefined.
bool IsLeaf(const json& j) {
  return j.is_object() && j.size() == 2 && j.contains("type") && j.contains("value") &&
         j["type"].is_string() && j["value"].is_string();
}

// Looks for "nan" anywhere in the text, so signed forms count too. Text that ConvertFloat refuses
// becomes a fixed number, which lets the comparison go on without an error path.
double FloatOf(const std::string& s) {
  if (s.find("nan") != std::string::npos) return std::nan("");
  auto v = ConvertFloat(s);
  return v ? *v : -12345.678;
}

// Compares two local dates, times or date-times field by field after parsing, so different
// spellings of one value are equal. If either text does not parse, the result is false.
bool SameLocal(const std::string& type, const std::string& a, const std::string& b) {
  std::string_view rest;
  auto same_time = [](const LocalTime& x, const LocalTime& y) {
    return x.Hour == y.Hour && x.Minute == y.Minute && x.Second == y.Second &&
           x.Nanosecond == y.Nanosecond;
  };
  if (type == "date-local") {
    auto x = parseLocalDate(a), y = parseLocalDate(b);
    return x && y && *x == *y;
  }
  if (type == "time-local") {
    auto x = parseLocalTime(a, &rest), y = parseLocalTime(b, &rest);
    return x && y && same_time(*x, *y);
  }
  auto x = parseLocalDateTime(a, &rest), y = parseLocalDateTime(b, &rest);
  return x && y && x->Date == y->Date && same_time(x->Time, y->Time);
}

// Compares by value: numbers by value, date-times by instant.
bool Same(const json& got, const json& want, std::string* where) {
  if (IsLeaf(want)) {
    if (!IsLeaf(got) || got["type"] != want["type"]) return false;
    std::string type = want["type"], a = got["value"], b = want["value"];
    // Compares numbers, not text: "+7" and "7" are the same integer.
    if (type == "integer") return std::stoll(a) == std::stoll(b);
    if (type == "float") {
      double x = FloatOf(a), y = FloatOf(b);
      // NaN is unequal to itself, so two NaNs need their own test to count as a match.
      return (std::isnan(x) && std::isnan(y)) || x == y;
    }
    if (type == "datetime") {
      auto x = Time::ParseRFC3339(a), y = Time::ParseRFC3339(b);
      // The expected text may be a form that the RFC 3339 parser refuses but TOML allows, so it
      // gets a second try with the codec's own parser. The decoder's output gets no such second
      // try.
      if (!y) y = parseDateTime(b);
      return x && y && *x == *y;
    }
    if (type == "datetime-local" || type == "date-local" || type == "time-local") {
      return SameLocal(type, a, b);
    }
    return a == b;
  }
  if (want.is_object()) {
    // With equal sizes, finding each wanted key in got also proves that got has no extra keys.
    if (!got.is_object() || got.size() != want.size()) return false;
    for (const auto& [k, v] : want.items()) {
      // Each level puts its key in front as the recursion unwinds, so a mismatch at b inside a is
      // reported as "a.b.". Array positions are not part of the path.
      if (!got.contains(k) || !Same(got[k], v, where)) {
        *where = k + "." + *where;
        return false;
      }
    }
    return true;
  }
  if (want.is_array()) {
    if (!got.is_array() || got.size() != want.size()) return false;
    for (size_t i = 0; i < want.size(); i++) {
      if (!Same(got[i], want[i], where)) return false;
    }
    return true;
  }
  return false;
}

// Compares the first three bytes with the UTF-8 byte order mark; rfind from position 0 can match
// only at the start, so the rest of the document is not searched.
bool StartsWithBom(const std::string& doc) { return doc.rfind("\xEF\xBB\xBF", 0) == 0; }

TEST(Conformance, ValidDocumentsDecodeToTheirTaggedForm) {
  fs::path dir = CasesDir() / "valid";
  ASSERT_TRUE(fs::is_directory(dir)) << "conformance cases missing: " << dir;
  int passed = 0, refused_bom = 0;
  auto docs = Documents(dir);
  // Stops the test before any decoding when the number of files differs, since the results would
  // then cover a different set of cases.
  ASSERT_EQ(docs.size(), kValidCases) << dir;
  for (const auto& p : docs) {
    std::string doc = ReadFile(p);
    Value v;
    Error err = Unmarshal(doc, &v);
    if (StartsWithBom(doc)) {
      // Our one intended difference: a leading byte order mark is refused.
      EXPECT_TRUE(err) << p;
      refused_bom++;
      continue;
    }
    // A failing document is recorded and the loop goes on, so one run lists the other failures
    // too.
    if (err) {
      ADD_FAILURE() << p << ": " << err.Text();
      continue;
    }
    fs::path expected = p;
    expected.replace_extension(".json");
    // With exceptions turned off, bad JSON comes back as a discarded value, which the assertion
    // below reports along with the file name.
    json want = json::parse(ReadFile(expected), nullptr, false);
    ASSERT_FALSE(want.is_discarded()) << expected;
    std::string where;
    json got = ToTaggedJSON(v);
    if (Same(got, want, &where)) {
      passed++;
    } else {
      ADD_FAILURE() << p << " differs at " << where << "\n got: " << got.dump()
                    << "\nwant: " << want.dump();
    }
  }
  std::printf("valid conformance cases: %d of %zu decode as expected, %d refused for a BOM\n",
              passed, docs.size(), refused_bom);
  EXPECT_GT(passed, 0);
}

TEST(Conformance, InvalidDocumentsAreRefused) {
  fs::path dir = CasesDir() / "invalid";
  ASSERT_TRUE(fs::is_directory(dir)) << "conformance cases missing: " << dir;
  int refused = 0;
  auto docs = Documents(dir);
  ASSERT_EQ(docs.size(), kInvalidCases) << dir;
  for (const auto& p : docs) {
    Value v;
    // An Error tests true when it holds a fault, so this branch is the wanted outcome.
    if (Unmarshal(ReadFile(p), &v)) {
      refused++;
    } else {
      ADD_FAILURE() << p << " was accepted";
    }
  }
  std::printf("invalid conformance cases: %d of %zu refused\n", refused, docs.size());
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace qv::toml
