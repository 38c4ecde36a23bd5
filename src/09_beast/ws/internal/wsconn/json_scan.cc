/*
 * Feeds the text through a SAX parser whose callbacks note the kind and value of two top-level
 * members and discard the rest. A key callback remembers which member comes next, and the
 * following value callback records it and forgets the key. Nesting depth tells top-level members
 * from deeper ones.
 */
#include "09_beast/ws/internal/wsconn/json_scan.h"

#include <nlohmann/json.hpp>

#include "02_util/jsonutil/parse.h"

namespace qv::wsconn {

namespace {

using Kind = MessageScan::Kind;

class Scanner final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Scanner(MessageScan& out) : out_(out) {}

  bool null() override { return Value(Kind::kNull); }
  bool boolean(bool) override { return Value(Kind::kOther); }
  bool number_integer(number_integer_t) override { return Value(Kind::kOther); }
  bool number_unsigned(number_unsigned_t n) override {
    // Must come before Value, which clears member_. After {"id":1,"id":"2"} id still holds 1, but
    // id_kind is kString, so readers must check the kind first.
    if (AtMember() && member_ == Member::kId) out_.id = n;
    return Value(Kind::kUnsigned);
  }
  bool number_float(number_float_t, const string_t&) override { return Value(Kind::kOther); }
  bool string(string_t& s) override {
    if (AtMember() && member_ == Member::kTopic) out_.topic = std::move(s);
    return Value(Kind::kString);
  }
  bool binary(binary_t&) override { return Value(Kind::kOther); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) out_.object = true;
    // Called before the depth grows, so that an object given as the value of "id" counts as that
    // member's value, of kind kOther.
    Value(Kind::kOther);
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    // In {"extra":{"id":3}} the inner key arrives at depth 2 and is ignored.
    if (depth_ == 1) {
      member_ = k == "id" ? Member::kId : k == "topic" ? Member::kTopic : Member::kNone;
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    Value(Kind::kOther);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Member { kNone, kId, kTopic };

  bool AtMember() const { return depth_ == 1 && out_.object; }
  bool Value(Kind kind) {
    if (AtMember()) {
      if (member_ == Member::kId) out_.id_kind = kind;
      if (member_ == Member::kTopic) out_.topic_kind = kind;
      member_ = Member::kNone;
    }
    return true;
  }

  MessageScan& out_;
  int depth_ = 0;
  Member member_ = Member::kNone;
};

}  // namespace

MessageScan ScanMessage(std::string_view text) {
  MessageScan out;
  Scanner scanner(out);
  try {
    out.valid = jsonutil::NestsWithin(text) && !jsonutil::HoldsNul(text) &&
                nlohmann::json::sax_parse(text, &scanner);
  } catch (...) {
    out.valid = false;
  }
  // Members seen before a syntax error are dropped, so an invalid text yields only defaults.
  if (!out.valid) out = MessageScan{};
  return out;
}

}  // namespace qv::wsconn
