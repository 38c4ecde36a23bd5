/*
 * Drives Report through its Mark calls, takes the record from Final and checks what
 * FinalReportRecord::JSON writes, either byte for byte or after parsing it again. Stored text also
 * goes the other way, through Scan and FromJSON, to check what a decoded record holds and what a
 * failed decode leaves behind. Expected build information comes from the running build, because
 * JSON writes that and not the build a record was read with. Several tests compare the written
 * text with a dump of equivalent documents, since JSON joins the text by hand and must match the
 * library's output.
 */
#include "06_records/cycle/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace qv::cycle {
namespace {

using ojson = nlohmann::ordered_json;

JSONDoc Doc(std::string_view text) { return std::make_shared<const ojson>(ojson::parse(text)); }

// Taken from the running build at test time, so the expected texts hold for whatever build runs
// them.
std::string BuildJSON() { return ojson(buildinfo::Info()).dump(); }

asset::Symbol Sym(std::string_view s) { return *asset::ParseSymbol(s); }

// Compares the whole text, which pins the joint where JSON drops the head's closing brace and
// appends the symbols. With no symbols the loop adds nothing, and the two braces after it close
// "symbols" and the document.
TEST(CycleReportTest, EmptyAndWithoutSnapshot) {
  Report r(nullptr);
  auto text = r.Final()->JSON();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"build_info":)" + BuildJSON() + R"(,"snapshot":null,"symbols":{}})");
}

// Entries arrive out of order on purpose: the record's maps sort them, so BTC_USDT comes before
// ETH_USDT and "a" before "z". BTC_USDT's "z" is added twice, and AddEntry swaps the later entry
// into the existing node.
TEST(CycleReportTest, EntriesSortedAndReplaced) {
  Report r(nullptr);
  r.MarkCompleted(Sym("ETH_USDT"), "b", Doc(R"({"started_at":"x"})"));
  r.MarkInterrupted(Sym("BTC_USDT"), "z");
  r.MarkCompleted(Sym("BTC_USDT"), "a", Doc(R"({"v":1})"));
  r.MarkCompleted(Sym("BTC_USDT"), "z", Doc(R"({"v":2})"));  // replaces the mark
  r.MarkInterrupted(Sym("ETH_USDT"), "a");
  ojson j = ojson::parse(*r.Final()->JSON());
  EXPECT_EQ(
      j["symbols"].dump(),
      R"({"BTC_USDT":{"a":{"v":1},"z":{"v":2}},"ETH_USDT":{"a":{"interrupted":true},"b":{"started_at":"x"}}})");
}

// JSON erases these members from its own copy of the snapshot, so the shared document given to
// Report stays as it was. Members next to the erased ones, and "session", must survive.
TEST(CycleReportTest, SnapshotLosesConfigTimesAndSchemeBuild) {
  Report r(Doc(R"({"config":{"id":"c1","name":"n","created_at":"t","updated_at":"t","used_at":"t",
                  "scheme":{"build_info":{},"lineup":[]}},"session":{"s":1}})"));
  ojson j = ojson::parse(*r.Final()->JSON());
  EXPECT_EQ(j["snapshot"].dump(),
            R"({"config":{"id":"c1","name":"n","scheme":{"lineup":[]}},"session":{"s":1}})");
}

// The stored build is decoded into BuildInfo but not written back: the output differs from the
// input in "build_info" alone.
TEST(CycleReportTest, RoundTripShowsWritingBuild) {
  const std::string stored =
      R"({"build_info":{"env":"prod","name":"Old","version":"0.0.1","commit":"abc","timestamp":"2020-01-01T00:00:00Z"},)"
      R"("snapshot":{"config":{"id":"c"}},"symbols":{"BTC_USDT":{"s":{"interrupted":true},"t":{"v":1}}}})";
  FinalReportRecord rec;
  ASSERT_FALSE(rec.Scan(sqlutil::Value::Kind::kBlob, stored));
  EXPECT_TRUE(rec.Symbols["BTC_USDT"]["s"].Interrupted);
  auto text = rec.Value();
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"build_info":)" + BuildJSON() +
          R"(,"snapshot":{"config":{"id":"c"}},"symbols":{"BTC_USDT":{"s":{"interrupted":true},"t":{"v":1}}}})");
}

TEST(CycleReportTest, ScanFailuresLeaveRecord) {
  FinalReportRecord rec;
  // Scan returns an Error that is true on failure, so ASSERT_FALSE means it succeeded. This first
  // decode gives the record the content that each failing case below must leave in place.
  ASSERT_FALSE(rec.Scan(sqlutil::Value::Kind::kBlob, R"({"symbols":{"BTC_USDT":{"s":{"v":1}}}})"));
  const struct {
    sqlutil::Value::Kind kind;
    std::string_view bytes;
  } cases[] = {
      {sqlutil::Value::Kind::kText, "{}"},
      {sqlutil::Value::Kind::kBlob, "{not json"},
      {sqlutil::Value::Kind::kBlob, R"({"symbols":{"bad symbol!":{}}})"},
      {sqlutil::Value::Kind::kBlob, R"({"symbols":{"BTC_USDT":{"s":{"interrupted":"yes"}}}})"},
  };
  // Scan decodes into a separate record and assigns it only on success, so an entry that fails
  // deep inside "symbols" cannot leave a half-filled record.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    Error err = rec.Scan(c.kind, c.bytes);
    EXPECT_TRUE(err);
    if (c.kind == sqlutil::Value::Kind::kText) {
      EXPECT_TRUE(err.Is(ErrInvalidReportDataType));
    }
    ASSERT_EQ(rec.Symbols.size(), 1u);
    EXPECT_EQ((*rec.Symbols["BTC_USDT"]["s"].Report)["v"], 1);
  }
}

TEST(CycleReportTest, EntryTextsMatchTheirDocuments) {
  // The texts written as entries are added must read exactly as the
  // documents written at the end would.
  const std::string_view docs[] = {
      R"({"v":1})",
      R"({})",
      R"({"s":"a\"b\n\u00e9\u0001","f":1.5,"n":-2,"big":18446744073709551615,"null":null})",
      R"({"nested":{"z":[1,{"y":true}],"a":[]}})",
  };
  Report r(Doc(R"({"config":{"id":"c"}})"));
  int i = 0;
  for (std::string_view d : docs) {
    // Even indexes go to BTC_USDT and odd ones to ETH_USDT, so s0 and s2 land in the first and s1
    // and s3 in the second; both the comma between entries and the one between symbols get
    // written.
    r.MarkCompleted(Sym(i % 2 ? "ETH_USDT" : "BTC_USDT"), "s" + std::to_string(i), Doc(d));
    ++i;
  }
  r.MarkInterrupted(Sym("BTC_USDT"), "t");
  FinalReportRecord rec = *r.Final();
  auto ahead = rec.JSON();
  ASSERT_TRUE(ahead);
  for (auto& [symbol, entries] : rec.Symbols) {
    for (auto& [name, entry] : entries) {
      EXPECT_EQ(entry.Text != nullptr, !entry.Interrupted) << symbol << " " << name;
      // Without its text an entry is dumped from Report by the next JSON call. Only this copy of
      // the record changes.
      entry.Text = nullptr;
    }
  }
  auto at_end = rec.JSON();
  ASSERT_TRUE(at_end);
  EXPECT_EQ(*ahead, *at_end);
}

TEST(CycleReportTest, EntriesAddedAsTheirTextReadAsDocuments) {
  const std::string text = R"({"v":1,"s":"caf\u00e9","l":[true,null]})";
  Report r(nullptr);
  r.MarkCompletedText(Sym("BTC_USDT"), "text", text);
  r.MarkCompleted(Sym("BTC_USDT"), "doc", Doc(text));
  r.MarkCompletedText(Sym("ETH_USDT"), "a", R"({"v":2})");
  r.MarkInterrupted(Sym("ETH_USDT"), "a");  // a mark replaces the text
  std::shared_ptr<FinalReportRecord> rec = r.Final();
  ojson j = ojson::parse(*rec->JSON());
  EXPECT_EQ(j["symbols"]["BTC_USDT"]["text"], j["symbols"]["BTC_USDT"]["doc"]);
  EXPECT_EQ(j["symbols"]["ETH_USDT"].dump(), R"({"a":{"interrupted":true}})");
  // This entry has no Report, so to_json has to parse Text to build the document.
  EXPECT_EQ(ojson(rec->Symbols["BTC_USDT"]["text"]), ojson::parse(text));
  auto back = FinalReportRecord::FromJSON(*rec->JSON());
  ASSERT_TRUE(back);
  // A decoded entry holds its document in Report and has no Text, whichever way it was first
  // added.
  EXPECT_EQ(*back->Symbols["BTC_USDT"]["text"].Report, ojson::parse(text));
}

// Strategy names as keys of the written text, against the dump of the
// whole document: plain ones, ones to escape, other characters; a name that
// is not UTF-8 fails the record as the document's dump fails.
TEST(CycleReportTest, NamesWrittenAsTheDocumentsDump) {
  // Covers both paths of AppendKey. Names with a quote, a backslash, a control character, 0x7f or
  // a non-ASCII byte go through the library; the others, the empty name included, are quoted
  // directly. The last name holds the punctuation that needs no escape, with the space (0x20) and
  // the tilde (0x7e) at the ends of the accepted range.
  const std::string names[] = {
      "a",         "s0",      "",        "with \"quote\"", "back\\slash",
      "tab\tnl\n", "\x01ctl", "del\x7f", "caf\u00e9",      "~ !#$%&'()*+,-./:;<=>?@[]^_`{|}"};
  Report r(nullptr);
  ojson symbols = ojson::object();
  int i = 0;
  for (const std::string& name : names) {
    const char* sym = i++ % 2 ? "ETH_USDT" : "BTC_USDT";
    r.MarkCompletedText(Sym(sym), name, R"({"v":1})");
    symbols[sym][name] = ojson::parse(R"({"v":1})");
  }
  r.MarkInterrupted(Sym("BTC_USDT"), "x y");
  symbols["BTC_USDT"]["x y"] = {{"interrupted", true}};
  // The document's maps in the record's order: ascending bytes.
  ojson want = ojson::object();
  want["build_info"] = buildinfo::Info();
  want["snapshot"] = nullptr;
  want["symbols"] = ojson::object();
  for (const char* sym : {"BTC_USDT", "ETH_USDT"}) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : symbols[sym].items()) keys.push_back(k);
    // ordered_json keeps insertion order, so the keys are sorted before they are inserted.
    // std::string compares bytes as unsigned, here as in the record's map, which puts the empty
    // name first.
    std::sort(keys.begin(), keys.end());
    ojson& entries = want["symbols"][sym] = ojson::object();
    for (const std::string& k : keys) entries[k] = symbols[sym][k];
  }
  auto text = r.Final()->JSON();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, want.dump());

  // The entry's text is valid, so the failure can only come from the key: the library throws on
  // bytes that are not UTF-8, and JSON turns the exception into an error.
  Report bad(nullptr);
  bad.MarkCompletedText(Sym("BTC_USDT"), "\xff\xfe", R"({"v":1})");
  auto failed = bad.Final()->JSON();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("cannot encode cycle report"), std::string::npos);
}

// MarkCompleted swallows the failed dump and leaves Text null. JSON then dumps Report again, and
// that second exception becomes the error checked here.
TEST(CycleReportTest, UnwritableEntryFailsTheRecord) {
  Report r(nullptr);
  auto bad = std::make_shared<ojson>(ojson::object());
  (*bad)["s"] = std::string("\xff\xfe");  // not UTF-8
  r.MarkCompleted(Sym("BTC_USDT"), "s", bad);
  auto text = r.Final()->JSON();
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().Text().find("cannot encode cycle report"), std::string::npos);
}

}  // namespace
}  // namespace qv::cycle
