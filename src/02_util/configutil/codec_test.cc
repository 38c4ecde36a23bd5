/*
 * Checks the configuration codec from single scalars up to whole files on disk. The plain tests
 * call the text conversions directly and mostly compare parsed JSON, so that spacing and key order
 * do not matter. The file tests run ImportFile and ExportFile against Store, an in-memory importer
 * and exporter that calls back into Decode and Encode. Each of them works in a temporary folder
 * made and removed by the fixture.
 */
#include "02_util/configutil/codec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "02_util/configutil/core.h"
#include "02_util/toml/errors.h"

namespace qv::configutil {
namespace {

namespace fs = std::filesystem;

// A configuration manager stand-in: keeps one JSON record per name.
class Store : public Importer, public Exporter {
 public:
  // Takes the raw extension and keeps the normalised format in last_format, so a test can see that
  // "yml" was read as "yaml". A record is stored only after its JSON has parsed; a failed import
  // leaves any earlier record of that name alone.
  Error Import(std::istream& in, std::string_view name, std::string_view ext) override {
    auto format = NewFormatFromExt(ext);
    if (!format) return format.error();
    last_format = *format;
    return Decode(in, *format, [&](std::string_view json) {
      // With exceptions turned off, a parse failure comes back as a discarded value, which has to
      // be tested before it is stored.
      auto v = nlohmann::ordered_json::parse(json, nullptr, false);
      if (v.is_discarded()) return NewError("invalid JSON");
      records[std::string(name)] = std::move(v);
      return Error();
    });
  }
  Error Export(std::ostream& out, std::string_view name, std::string_view ext) override {
    if (fail_export) {
      // Some bytes go out before the error, so a test can tell whether a failed export reaches the
      // target file.
      out << "partial";
      return NewError("export failed");
    }
    auto format = NewFormatFromExt(ext);
    if (!format) return format.error();
    // Indexing the map adds a null record for an unknown name, so tests fill records before they
    // export.
    return Encode(out, *format, records[std::string(name)]);
  }

  std::map<std::string, nlohmann::ordered_json> records;
  std::string last_format;
  bool fail_export = false;
};

class CodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests apart when several processes run at once.
    dir_ = fs::temp_directory_path() /
           ("qv-configutil-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left, so each test starts
    // with an empty folder.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& file, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which closes the file before
    // its path is handed out for reading.
    std::ofstream(dir_ / file) << text;
    return (dir_ / file).string();
  }

  fs::path dir_;
};

// Parsing and dumping again gives one compact form with sorted keys. Numbers are normalised too:
// 1e3 is parsed as a float and comes out as 1000.0. Failures become text starting with "error: ",
// so one string comparison covers both outcomes.
std::string YAMLAsJSON(const std::string& yaml) {
  auto j = YAMLToJSON(yaml);
  return j ? nlohmann::json::parse(*j).dump() : "error: " + j.error().Text();
}

TEST(FormatTest, FromExtension) {
  for (auto [ext, want] :
       {std::pair{"json", "json"}, {"toml", "toml"}, {"yaml", "yaml"}, {"yml", "yaml"}}) {
    EXPECT_EQ(*NewFormatFromExt(ext), want);
  }
  for (std::string_view bad : {"JSON", "", "xml", "Yml"}) {
    EXPECT_EQ(NewFormatFromExt(bad).error(), ErrInvalidFileType) << bad;
  }
}

TEST(YAMLTest, ScalarsFollowYAML11) {
  struct Case {
    std::string yaml, json;
  };
  // Words such as y, on and Off are booleans only when plain; quotes or a !!str tag keep them
  // texts. Integers may have a base prefix or underscores: 017 is octal, 1*8+7 = 15, and 0b101 is
  // 4+1 = 5. Keys are resolved in the same way and then written as texts, so the key yes becomes
  // "true" and the key 2 becomes "2".
  std::vector<Case> cases = {
      {"a: y", R"({"a":true})"},
      {"a: Yes", R"({"a":true})"},
      {"a: ON", R"({"a":true})"},
      {"a: on", R"({"a":true})"},
      {"a: TRUE", R"({"a":true})"},
      {"a: n", R"({"a":false})"},
      {"a: NO", R"({"a":false})"},
      {"a: Off", R"({"a":false})"},
      {"a: oN", R"({"a":"oN"})"},  // mixed case is a text
      {"a: 'yes'", R"({"a":"yes"})"},
      {"a: \"off\"", R"({"a":"off"})"},
      {"a: !!str on", R"({"a":"on"})"},
      {"a: ~", R"({"a":null})"},
      {"a: null", R"({"a":null})"},
      {"a:", R"({"a":null})"},
      {"a: 12", R"({"a":12})"},
      {"a: -1_000", R"({"a":-1000})"},
      {"a: 0x1F", R"({"a":31})"},
      {"a: 017", R"({"a":15})"},
      {"a: 0b101", R"({"a":5})"},
      {"a: 2.5", R"({"a":2.5})"},
      {"a: .5", R"({"a":0.5})"},
      {"a: 1e3", R"({"a":1000.0})"},
      {"a: 1.2.3", R"({"a":"1.2.3"})"},
      {"a: 2024-01-02", R"({"a":"2024-01-02"})"},
      {"yes: 1\n2: b", R"({"2":"b","true":1})"},
      {"list:\n- on\n- x\n- [1, {k: v}]", R"({"list":[true,"x",[1,{"k":"v"}]]})"},
      {"a: |\n  line1\n  line2\n", R"({"a":"line1\nline2\n"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(YAMLAsJSON(c.yaml), c.json) << c.yaml;
  // Literal digits survive, so decimals keep their precision.
  EXPECT_EQ(*YAMLToJSON("p: 0.12345678901234567890"), R"({"p":0.12345678901234567890})");
  // YAML has a plain scalar for infinity but JSON has no number for it, so the conversion fails.
  // The unclosed list below fails as a YAML error instead, which its prefix shows.
  EXPECT_TRUE(YAMLAsJSON("a: .inf").starts_with("error: "));
  EXPECT_TRUE(YAMLAsJSON("a: [1, 2").starts_with("error: yaml: "));
}

// Nine levels of nine aliases stand for 9^9 leaves in some lines: refused
// once the expansion passes the bound, as is input past it in any format.
TEST(DecodeTest, ExpansionAndInputAreBounded) {
  // The document itself is only about 500 bytes, far below the input limit, so it can be refused
  // only for what its aliases expand to. Level 1 stands for 9 leaves, level 2 for 81 and level 9
  // for 387,420,489.
  std::string bomb = "a0: &a0 [\"lol\"]\n";
  for (int level = 1; level <= 9; ++level) {
    std::string prev = "*a" + std::to_string(level - 1);
    bomb += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
    for (int i = 0; i < 9; ++i) bomb += (i ? ", " : "") + prev;
    bomb += "]\n";
  }
  // The filler alone is exactly the permitted size, so the few characters around it push each
  // document over. The YAML case adds 6 bytes, giving 4,194,310 against a limit of 4,194,304.
  const std::string big_text(kMaxDocumentSize, 'x');
  struct Case {
    std::string name, format, doc;
  };
  const Case cases[] = {
      {"alias bomb", "yaml", bomb},
      {"large yaml", "yaml", "a: \"" + big_text + "\"\n"},
      {"large json", "json", "{\"a\":\"" + big_text + "\"}"},
      {"large toml", "toml", "a = \"" + big_text + "\"\n"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.doc);
    auto json = DecodeToJSON(in, c.format);
    ASSERT_FALSE(json.has_value()) << c.name;
    EXPECT_TRUE(json.error().Is(ErrDocumentTooLarge)) << c.name << ": " << json.error().Text();
  }
  // A few aliases are still read as what they stand for.
  std::istringstream few("a: &x [1, 2]\nb: [*x, *x]\n");
  EXPECT_EQ(DecodeToJSON(few, "yaml").value(), R"({"a":[1,2],"b":[[1,2],[1,2]]})");
}

TEST(EncodeTest, JSONTextIsTabIndentedAndEscaped) {
  // An ordered_json keeps insertion order, so the expected text can be compared byte for byte. The
  // numbers cover each way of writing a float: 2.5 keeps its fraction, 3.0 loses it, and 1e21 and
  // 1e-7 take an exponent.
  nlohmann::ordered_json v = {{"name", "<a&b>"},
                              {"n", 5},
                              {"f", 2.5},
                              {"whole", 3.0},
                              {"big", 1e21},
                              {"tiny", 1e-7},
                              {"list", {1, "x"}},
                              {"empty", nlohmann::ordered_json::object()},
                              {"ctl", "tab\there\x01"}};
  auto text = EncodeText("json", v);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      "{\n\t\"name\": \"\\u003ca\\u0026b\\u003e\",\n\t\"n\": 5,\n\t\"f\": 2.5,\n\t"
      "\"whole\": 3,\n\t\"big\": 1e+21,\n\t\"tiny\": 1e-7,\n\t\"list\": [\n\t\t1,\n\t\t\"x\"\n\t],"
      "\n\t\"empty\": {},\n\t\"ctl\": \"tab\\there\\u0001\"\n}");
  EXPECT_FALSE(EncodeText("json", nlohmann::ordered_json{{"x", std::nan("")}}));
  // The format is looked at only after the JSON text has been built, so this needs a value that
  // encodes without error, unlike the one above.
  EXPECT_EQ(EncodeText("xml", v).error(), ErrInvalidFormat);
}

TEST(EncodeTest, YAMLRoundTripKeepsTexts) {
  // Many of these texts would come back as a boolean, a number, null or a mapping if they were
  // written without quotes. The key zeta is put in before alpha, so the order check below fails if
  // keys are not sorted.
  nlohmann::ordered_json v = {
      {"zeta", "yes"},
      {"alpha", "on"},
      {"num_text", "123"},
      {"empty", ""},
      {"null_text", "null"},
      {"colon", "a: b"},
      {"multi", "l1\nl2"},
      {"flag", true},
      {"off", false},
      {"n", 7},
      {"f", 0.25},
      {"nothing", nullptr},
      {"list", {"n", 1, {}}},
      {"nested", {{"b", 1}, {"a", {{"y", "Y"}}}}},
      // Keys whose written form passes the 1024 characters of a simple key.
      {std::string(300, '\x18'), "escaped"},
      {std::string(2000, 'k'), {{"inner", std::string(1500, 'v')}}},
  };
  auto yaml = EncodeText("yaml", v);
  ASSERT_TRUE(yaml) << yaml.error().Text();
  EXPECT_LT(yaml->find("alpha"), yaml->find("zeta"));  // keys sorted
  auto back = YAMLToJSON(*yaml);
  ASSERT_TRUE(back) << back.error().Text() << "\n" << *yaml;
  // Both sides are parsed into the sorted JSON type, since the YAML writer has changed the key
  // order.
  EXPECT_EQ(nlohmann::json::parse(*back), nlohmann::json::parse(v.dump())) << *yaml;
}

// Texts at the edges of what YAML scalars keep: white space and line
// breaks at either end, control characters, characters beyond ASCII. Each
// comes back unchanged, as a value and as a key.
TEST(EncodeTest, YAMLRoundTripKeepsEdgeTexts) {
  // The text with a zero byte is given its length, as a plain literal would end at that byte. Some
  // literals are split before a letter "a", because a hex escape would otherwise take that letter
  // as another digit.
  const std::string texts[] = {
      "a\r",
      "\r",
      "\ra",
      "a\n",
      "\n",
      "\na",
      " ",
      "a ",
      " a",
      "\t",
      "a\t",
      "\ta",
      "a\r\n",
      "\r\n",
      "a\rb",
      "a\n\nb",
      "\x1fx",
      std::string("\0a", 2),
      "\x7f",
      "a\xC2\x85",
      "\xC2\x85",
      "\xC2\x85"
      "a",
      "a\xE2\x80\xA8",
      "\xE2\x80\xA9",
      "\xC2\xA0",
      "a\xC2\xA0",
      "\xEF\xBB\xBF"
      "a",
      "\xEF\xBF\xBD",
      "\xF0\x9F\x98\x80",
      "\xC3\xA9",
      "- a",
      "#a",
      "a #b",
      "'",
      "\"",
      "\\",
      "~",
      "null",
      "0x1F",
      "1e3",
      ".5",
      "-",
      "? a",
      ": a",
      "a:",
      "%a",
      "@a",
      "`a",
      "!a",
      "&a",
      "*a",
      "|",
      ">",
      "[a]",
      "{a}",
      "a,b",
      "---",
      "...",
      "<<",
      "=",
  };
  for (const std::string& text : texts) {
    // Dumping the text as JSON makes control characters and blanks visible in a failure message.
    SCOPED_TRACE(nlohmann::json(text).dump());
    // Puts the text in as a value, as a key and nested under "list", since a scalar may need
    // different quoting in each place.
    nlohmann::ordered_json v = {{"k", text}, {text, 1}, {"list", {text}}};
    auto yaml = EncodeText("yaml", v);
    ASSERT_TRUE(yaml) << yaml.error().Text();
    auto back = YAMLToJSON(*yaml);
    ASSERT_TRUE(back) << back.error().Text() << "\n" << *yaml;
    EXPECT_EQ(nlohmann::json::parse(*back), nlohmann::json::parse(v.dump())) << *yaml;
  }
}

// YAML has no way to write the non-characters U+FFFE, U+FFFF (and their
// kin in the other planes): export refuses them instead of changing them.
TEST(EncodeTest, YAMLRefusesNonCharacters) {
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"\x1fx\xEF\xBF\xBF", "yaml: cannot write the non-character U+FFFF"},
      {"\xEF\xBF\xBE", "yaml: cannot write the non-character U+FFFE"},
      {"a\xF0\x9F\xBF\xBF", "yaml: cannot write the non-character U+1FFFF"},
      {"\xF4\x8F\xBF\xBE", "yaml: cannot write the non-character U+10FFFE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(nlohmann::json(c.text).dump());
    // The same text is tried as a value, as a key and two levels down, so the refusal has to cover
    // the whole tree and not just top-level values.
    for (const nlohmann::ordered_json& v :
         {nlohmann::ordered_json{{"k", c.text}}, nlohmann::ordered_json{{c.text, 1}},
          nlohmann::ordered_json{{"k", {{"deep", {c.text}}}}}}) {
      auto yaml = EncodeText("yaml", v);
      ASSERT_FALSE(yaml) << *yaml;
      EXPECT_EQ(yaml.error().Text(), c.error);
    }
  }
  // Their neighbours are ordinary characters.
  for (const char* text : {"\xEF\xBF\xBD", "\xEF\xBF\xBC", "\xF0\x9F\xBF\xBD", "\xEF\xB7\x90"}) {
    auto yaml = EncodeText("yaml", nlohmann::ordered_json{{"k", text}});
    ASSERT_TRUE(yaml) << yaml.error().Text();
    // Encoding without an error is not enough here; the character must also read back unchanged.
    EXPECT_EQ(nlohmann::json::parse(*YAMLToJSON(*yaml)), (nlohmann::json{{"k", text}}));
  }
}

TEST_F(CodecTest, ImportByExtension) {
  Store store;
  std::string btc = Write("btc.yml", "symbols:\n- BTC_USDT\nenabled: yes\n");
  auto name = ImportFile(store, "", btc);
  ASSERT_TRUE(name) << name.error().Text();
  EXPECT_EQ(*name, "btc");
  EXPECT_EQ(store.last_format, "yaml");
  // The dump shows the members in file order, and the plain word yes has become true.
  EXPECT_EQ(store.records["btc"].dump(), R"({"symbols":["BTC_USDT"],"enabled":true})");

  // A given name wins over the one derived from the file. In the next case the derived name ends
  // before the blank, as a blank is not a permitted name character.
  EXPECT_EQ(*ImportFile(store, "given", btc), "given");
  EXPECT_EQ(*ImportFile(store, "", Write("prices-2024 copy.json", "{\"a\":1}")), "prices-2024");
  // Extensions are matched with case, so JSON in capitals is refused just like a missing
  // extension.
  EXPECT_EQ(ImportFile(store, "", Write("cfg.JSON", "{}")).error(), ErrInvalidFileType);
  EXPECT_EQ(ImportFile(store, "", Write("noext", "{}")).error(), ErrInvalidFileType);
  auto missing = ImportFile(store, "", (dir_ / "missing.json").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("open "), std::string::npos);

  std::istringstream in("<x/>");
  // The reader passed here would report success, so the error can only come from the format check
  // before it.
  EXPECT_EQ(Decode(in, "xml", [](std::string_view) { return Error(); }), ErrInvalidFormat);
}

TEST(TOMLTest, DecodeAndEncodeThroughJSON) {
  // TOML has its own types for times and dates and JSON has none, so when and day are expected as
  // texts. The [[tools]] header gives a list holding one object.
  auto j = TOMLToJSON(
      "name = 'x'\nn = 5\nf = 2.5\nwhen = 2024-01-02T03:04:05Z\nday = 2024-01-02\n"
      "[cycle]\nenabled = true\n[[tools]]\ntype = 'rsi'\n");
  ASSERT_TRUE(j) << j.error().Text();
  EXPECT_EQ(nlohmann::json::parse(*j),
            nlohmann::json::parse(R"({"name":"x","n":5,"f":2.5,"when":"2024-01-02T03:04:05Z",)"
                                  R"("day":"2024-01-02","cycle":{"enabled":true},)"
                                  R"("tools":[{"type":"rsi"}]})"));
  // A fault is shown where it is, so the file can be mended.
  auto bad = TOMLToJSON("name = 'x'\nn = 1_\nf = 2.5\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "toml: line 2, column 6: number cannot end with underscore\n"
            "1| name = 'x'\n"
            "2| n = 1_\n"
            " |      ~ number cannot end with underscore\n"
            "3| f = 2.5")
      << bad.error().Text();
  // The codec's own error stays reachable inside the wrapping one, for callers that need more than
  // its text.
  EXPECT_NE(bad.error().As<toml::DecodeError>(), nullptr);

  nlohmann::ordered_json v = {{"int", 5},        {"float", 2.5}, {"whole", 3.0},
                              {"skip", nullptr}, {"s", "it's"},  {"sub", {{"k", "v"}}}};
  auto doc = EncodeText("toml", v);
  ASSERT_TRUE(doc) << doc.error().Text();
  // Keys are sorted, plain values come before the sub-table, and the null member is left out. The
  // float 3.0 was already written as 3 in the JSON text, so it becomes a TOML integer. The text
  // with an apostrophe takes double quotes, because a single-quoted TOML text cannot contain one.
  EXPECT_EQ(*doc, "float = 2.5\nint = 5\ns = \"it's\"\nwhole = 3\n\n[sub]\nk = 'v'\n");
  // An integer beyond the signed 64-bit range has no faithful TOML form.
  auto huge = EncodeText("toml", nlohmann::ordered_json{{"huge", 18446744073709551615ull}});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Text(),
            "toml: cannot encode number 18446744073709551615: it is beyond the range of a 64-bit "
            "integer");
  // A null member of an object is skipped, as above, but a null inside a list fails the whole
  // encoding.
  auto nil = EncodeText("toml", nlohmann::ordered_json{{"list", {1, nullptr}}});
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Text(), "toml: encoding a nil interface is not supported");
}

TEST_F(CodecTest, TOMLFilesRoundTrip) {
  Store store;
  store.records["t"] = {{"symbols", {"BTC_USDT"}}, {"limit", 2.5}, {"cycle", {{"on", true}}}};
  ASSERT_TRUE(ExportFile(store, "", (dir_ / "t.toml").string()));
  // A second, empty store proves that the record came from the file.
  Store back;
  auto name = ImportFile(back, "", (dir_ / "t.toml").string());
  ASSERT_TRUE(name) << name.error().Text();
  EXPECT_EQ(back.last_format, "toml");
  // TOML output is sorted, so the records may differ in member order; parsing into the sorted type
  // removes that difference.
  EXPECT_EQ(nlohmann::json::parse(back.records["t"].dump()),
            nlohmann::json::parse(store.records["t"].dump()));
}

TEST_F(CodecTest, ExportIsPrivateAndAtomic) {
  Store store;
  store.records["cfg"] = {{"api_secret", "s3cr3t"}, {"on", true}};
  // Neither "new" nor "sub" exists yet, so the export has to create both folders.
  fs::path target = dir_ / "new" / "sub" / "cfg.yaml";
  auto name = ExportFile(store, "", target.string());
  ASSERT_TRUE(name) << name.error().Text();
  EXPECT_EQ(*name, "cfg");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(target.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Store back;
  ASSERT_TRUE(ImportFile(back, "cfg", target.string()));
  // Comparing ordered_json values also compares member order. It holds here because api_secret
  // already sorts before on; a record with unsorted keys would fail after the YAML export. The key
  // on must also be quoted in the file, or it would return as "true".
  EXPECT_EQ(back.records["cfg"], store.records["cfg"]);

  // A failed export leaves the earlier file as it was and no other file.
  std::string before;
  // With a zero byte as the delimiter, getline reads the whole file, line feeds included, as the
  // text contains no such byte.
  std::getline(std::ifstream(target), before, '\0');
  store.fail_export = true;
  auto failed = ExportFile(store, "", target.string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "export failed");
  std::string after;
  std::getline(std::ifstream(target), after, '\0');
  EXPECT_EQ(after, before);
  // Exactly one entry means that no temporary file was left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()),
            1);
  // The store still fails here. With no earlier file to keep, nothing may appear under the target
  // name, although "partial" was written to the stream.
  EXPECT_FALSE(ExportFile(store, "", (dir_ / "fresh.json").string()));
  EXPECT_FALSE(fs::exists(dir_ / "fresh.json"));
}

}  // namespace
}  // namespace qv::configutil
