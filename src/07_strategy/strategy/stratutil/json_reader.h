// Reading node records from JSON objects, the way every node decoder does:
// the member rules of 02_util/jsonutil/member.h under the nodes' policy.
//
// Keys are matched exactly first, then without regard to ASCII letter case
// (the first such key in the object wins). A missing or null member leaves
// the field unchanged, so a decoder that starts from a fresh record gets
// zero values: there are no defaults. A member of the wrong JSON kind or
// form fails with 400 "invalid <key>" (keywords with their own type's error
// where one exists), placed at its key (AtKey). Nothing throws.
//
// Include from .cc files only: it pulls in the full JSON header.
#ifndef QV_07_STRATEGY_STRATEGY_STRATUTIL_JSON_READER_H_
#define QV_07_STRATEGY_STRATEGY_STRATUTIL_JSON_READER_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/decimal.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "06_records/chartutil/candle.h"
#include "06_records/chartutil/ticker.h"
#include "07_strategy/strategy/stratutil/context_string.h"
#include "07_strategy/strategy/stratutil/member_error.h"
#include "07_strategy/strategy/stratutil/node.h"
#include "07_strategy/strategy/stratutil/sequence.h"

namespace qv::stratutil::jsonread {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// 400 "invalid <key>".
qv::Error Invalid(std::string_view key);

// The member of obj named key (see the file comment), or null when it is
// missing or JSON null. obj must be an object.
const Json* Find(const Json& obj, std::string_view key);

// err at the member key of obj (member_error.h), under the key as obj
// writes it when it matched without regard to case. Every reader here
// places its own errors so; decoders that read a member themselves do the
// same. No error stays none.
qv::Error AtKey(const Json& obj, std::string_view key, qv::Error err);

// The object's "type" as a node keyword (trimmed, lower-cased); "" when
// missing; 400 "invalid type" when it is not a JSON text. Also checks that
// obj is an object (400 "invalid <what>" otherwise).
qv::Result<std::string> ReadKind(const Json& obj, std::string_view what);

qv::Error ReadString(const Json& obj, std::string_view key, std::string* out);
qv::Error ReadBool(const Json& obj, std::string_view key, bool* out);
qv::Error ReadInt64(const Json& obj, std::string_view key, int64_t* out);
qv::Error ReadUint64(const Json& obj, std::string_view key, uint64_t* out);
// A JSON text or number.
qv::Error ReadDecimal(const Json& obj, std::string_view key, Decimal* out);
// Duration text; the duration parser's error otherwise.
qv::Error ReadDuration(const Json& obj, std::string_view key, Duration* out);
// RFC 3339 text.
qv::Error ReadTime(const Json& obj, std::string_view key, Time* out);
qv::Error ReadStrings(const Json& obj, std::string_view key, std::vector<std::string>* out);
qv::Error ReadInt64s(const Json& obj, std::string_view key, std::vector<int64_t>* out);
// The exact keyword; ErrInvalidCandleField / ErrInvalidTickerField otherwise.
qv::Error ReadCandleField(const Json& obj, std::string_view key, chartutil::CandleField* out);
qv::Error ReadTickerField(const Json& obj, std::string_view key, chartutil::TickerField* out);
// A side (trimmed, lower-cased; empty allowed); exchutil::ErrInvalidSide
// otherwise.
qv::Error ReadSide(const Json& obj, std::string_view key, std::string* out);
qv::Error ReadSequenceMode(const Json& obj, std::string_view key, SequenceMode* out);
qv::Error ReadSequenceOperator(const Json& obj, std::string_view key, SequenceOperator* out);
qv::Error ReadContextString(const Json& obj, std::string_view key, ContextString* out);
qv::Error ReadContextStrings(const Json& obj, std::string_view key,
                             std::vector<ContextString>* out);

// The common node fields: "context_id" (ErrInvalidContextID when it does
// not match) and "description".
qv::Error ReadContextConfig(const Json& obj, ContextConfig* out);
qv::Error ReadMetadata(const Json& obj, Metadata* out);
qv::Error ReadPlainBinder(const Json& obj, PlainBinder* out);

// Writes "context_id" / "description" / "bind_err" unless empty or false.
void WriteContextConfig(OrderedJson& out, const ContextConfig& c);
void WriteMetadata(OrderedJson& out, const Metadata& m);
void WritePlainBinder(OrderedJson& out, const PlainBinder& b);

// The JSON form of a sequence node (the sequence tool and the sequence
// outcome): "type", the node's context configuration and metadata, its node
// list under list_key, "operator" and "mode". A list or keyword that cannot
// be written fails, leaving out as it was.
template <class Node, class List>
qv::Error WriteSequence(OrderedJson& out, std::string_view kind, const Node& node,
                        std::string_view list_key, const List& list, SequenceOperator op,
                        SequenceMode mode) {
  OrderedJson nodes;
  if (qv::Error err = list.MarshalJSON(nodes)) return err;
  qv::Result<std::string_view> op_text = op.MarshalText();
  if (!op_text) return op_text.error();
  qv::Result<std::string_view> mode_text = mode.MarshalText();
  if (!mode_text) return mode_text.error();
  out = OrderedJson::object();
  out["type"] = kind;
  WriteContextConfig(out, node);
  WriteMetadata(out, node);
  out[std::string(list_key)] = std::move(nodes);
  out["operator"] = *op_text;
  out["mode"] = *mode_text;
  return {};
}

// Reads what WriteSequence writes, its type aside, in the same order.
template <class Node, class List>
qv::Error ReadSequence(const Json& obj, Node* node, std::string_view list_key, List* list,
                       SequenceOperator* op, SequenceMode* mode) {
  if (qv::Error err = ReadContextConfig(obj, node)) return err;
  if (qv::Error err = ReadMetadata(obj, node)) return err;
  if (const Json* nodes = Find(obj, list_key)) {
    if (qv::Error err = list->UnmarshalJSON(*nodes)) return AtKey(obj, list_key, err);
  }
  if (qv::Error err = ReadSequenceOperator(obj, "operator", op)) return err;
  return ReadSequenceMode(obj, "mode", mode);
}

}  // namespace qv::stratutil::jsonread

#endif  // QV_07_STRATEGY_STRATEGY_STRATUTIL_JSON_READER_H_
