/*
 * Builds scalar views and answers the questions rules put to a view: whether it is null or empty,
 * how long it is, whether it equals another, how it reads as text. Work splits on the kind, which
 * also tells which union member holds the data, so the kind is tested before an accessor is
 * trusted. Containers, references and records are reached through the function pointers in their
 * TypeInfo. Those hand back fresh views, on which comparison and text output recurse.
 */
#include "02_util/validation/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace qv::validation {

const Error ErrNotStringOrBytes = NewError("must be either a string or byte slice");

// These words end up in the error texts of LengthOfValue and the To functions, so changing one
// changes messages: a list reads "slice", a record "struct".
std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "invalid";
    case Kind::kReference:
      return "ptr";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint";
    case Kind::kFloat:
      return "float";
    case Kind::kText:
      return "string";
    case Kind::kBytes:
      return "bytes";
    case Kind::kList:
      return "slice";
    case Kind::kArray:
      return "array";
    case Kind::kMap:
      return "map";
    case Kind::kTime:
      return "time";
    case Kind::kRecord:
      return "struct";
    case Kind::kOther:
      return "func";
  }
  return "invalid";
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.type_ = TypeOf<bool>();
  v.b_ = b;
  return v;
}

Value Value::Int(int64_t i, const TypeInfo* type) {
  Value v;
  v.kind_ = Kind::kInt;
  // The default shares its identity with the plain signed integers, so Int(5) equals a view of an
  // int32_t 5, though IsType<int32_t>() is false for it.
  v.type_ = type ? type : TypeOf<int64_t>();
  v.i_ = i;
  return v;
}

Value Value::Uint(uint64_t u, const TypeInfo* type) {
  Value v;
  v.kind_ = Kind::kUint;
  v.type_ = type ? type : TypeOf<uint64_t>();
  v.u_ = u;
  return v;
}

Value Value::Float(double f, const TypeInfo* type) {
  Value v;
  v.kind_ = Kind::kFloat;
  v.type_ = type ? type : TypeOf<double>();
  v.f_ = f;
  return v;
}

Value Value::Text(std::string_view s, const TypeInfo* type) {
  Value v;
  v.kind_ = Kind::kText;
  v.type_ = type ? type : TypeOf<std::string>();
  v.s_.p = s.data();
  v.s_.n = s.size();
  return v;
}

Value Value::Bytes(std::span<const uint8_t> b, const TypeInfo* type) {
  Value v;
  v.kind_ = Kind::kBytes;
  v.type_ = type ? type : TypeOf<std::vector<uint8_t>>();
  // Bytes use the same pointer and length member as text, which lets Size read one field for both;
  // AsBytes casts the pointer back.
  v.s_.p = reinterpret_cast<const char*>(b.data());
  v.s_.n = b.size();
  return v;
}

// Peels one level. A null reference and a view that is no reference both give the null value, so
// callers must check the kind to tell them apart.
Value Value::Deref() const {
  if (kind_ != Kind::kReference || ptr_ == nullptr) return Value();
  return type_->deref(ptr_);
}

std::size_t Value::Size() const {
  switch (kind_) {
    case Kind::kText:
    case Kind::kBytes:
      return s_.n;
    case Kind::kList:
    case Kind::kArray:
    case Kind::kMap:
      return type_->size(ptr_);
    // Zero also stands for "has no size", which is why LengthOfValue tests the kind itself.
    default:
      return 0;
  }
}

bool Value::Find(const Value& key, Value* out) const {
  if (kind_ != Kind::kMap) return false;
  // The output is written only on a hit. Integer keys are range checked first: 300 looked up in a
  // map keyed by int8_t is absent, not wrapped to 44.
  return type_->find(ptr_, key, out);
}

std::pair<Value, bool> Indirect(const Value& v) {
  Value cur = v;
  while (cur.kind() == Kind::kReference) {
    if (cur.object() == nullptr) return {Value(), true};
    cur = cur.Deref();
  }
  // Past the loop the view is no reference, but it may be an empty function, or the null value
  // that a null const char* turns into.
  if (cur.IsNull() || cur.IsNullObject()) return {Value(), true};
  return {cur, false};
}

bool IsEmpty(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return !v.AsBool();
    case Kind::kInt:
      return v.AsInt() == 0;
    case Kind::kUint:
      return v.AsUint() == 0;
    case Kind::kFloat:
      return v.AsFloat() == 0;
    case Kind::kText:
    case Kind::kBytes:
    case Kind::kList:
    // A fixed array counts its extent, so three zeros are not empty.
    case Kind::kArray:
    case Kind::kMap:
      return v.Size() == 0;
    case Kind::kReference:
      // Emptiness looks through references: a pointer to 0 is as empty as 0.
      return v.object() == nullptr || IsEmpty(v.Deref());
    case Kind::kTime:
      return static_cast<const Time*>(v.object())->IsZero();
    case Kind::kRecord:
    case Kind::kOther:
      return false;
  }
  return false;
}

// References are not followed, so a pointer to a string fails unless it went through Indirect
// first. The result borrows the viewed characters.
Result<std::string_view> EnsureString(const Value& v) {
  if (v.kind() == Kind::kText) return v.AsText();
  if (v.kind() == Kind::kBytes) {
    auto b = v.AsBytes();
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  }
  return Fail(ErrNotStringOrBytes);
}

StringOrBytesResult StringOrBytes(const Value& v) {
  StringOrBytesResult r;
  if (v.kind() == Kind::kText) {
    r.is_string = true;
    r.str = v.AsText();
  } else if (v.kind() == Kind::kBytes) {
    r.is_bytes = true;
    r.bytes = v.AsBytes();
  }
  return r;
}

Result<int64_t> LengthOfValue(const Value& v) {
  switch (v.kind()) {
    case Kind::kText:
    case Kind::kBytes:
    case Kind::kList:
    case Kind::kArray:
    case Kind::kMap:
      return static_cast<int64_t>(v.Size());
    default:
      return Fail(Errorf("cannot get the length of {}", KindName(v.kind())));
  }
}

Result<int64_t> ToInt(const Value& v) {
  // Only the kind counts: enumerations with a signed base and Duration pass, while an unsigned 5
  // fails with "cannot convert uint to int64".
  if (v.kind() == Kind::kInt) return v.AsInt();
  return Fail(Errorf("cannot convert {} to int64", KindName(v.kind())));
}

Result<uint64_t> ToUint(const Value& v) {
  if (v.kind() == Kind::kUint) return v.AsUint();
  return Fail(Errorf("cannot convert {} to uint64", KindName(v.kind())));
}

Result<double> ToFloat(const Value& v) {
  if (v.kind() == Kind::kFloat) return v.AsFloat();
  return Fail(Errorf("cannot convert {} to float64", KindName(v.kind())));
}

bool DeepEqual(const Value& a, const Value& b) {
  // Must come first, since the null value has no type and the next line reads the identity through
  // it.
  if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
  if (a.kind() != b.kind() || a.type()->identity != b.type()->identity) return false;
  switch (a.kind()) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return a.AsBool() == b.AsBool();
    case Kind::kInt:
      return a.AsInt() == b.AsInt();
    case Kind::kUint:
      return a.AsUint() == b.AsUint();
    case Kind::kFloat:
      // NaN differs from itself here, yet two references to one NaN are equal through the address
      // shortcut below.
      return a.AsFloat() == b.AsFloat();
    case Kind::kText:
      return a.AsText() == b.AsText();
    case Kind::kBytes:
      return std::ranges::equal(a.AsBytes(), b.AsBytes());
    case Kind::kTime:
      return *static_cast<const Time*>(a.object()) == *static_cast<const Time*>(b.object());
    case Kind::kReference:
      if (a.object() == b.object()) return true;
      if (a.object() == nullptr || b.object() == nullptr) return false;
      return DeepEqual(a.Deref(), b.Deref());
    case Kind::kList:
    case Kind::kArray: {
      if (a.object() == b.object()) return true;
      std::size_t n = a.Size();
      // Also keeps At within range for b, as the loop counts only to the size of a.
      if (n != b.Size()) return false;
      for (std::size_t i = 0; i < n; ++i) {
        if (!DeepEqual(a.At(i), b.At(i))) return false;
      }
      return true;
    }
    case Kind::kMap: {
      if (a.object() == b.object()) return true;
      if (a.Size() != b.Size()) return false;
      bool equal = true;
      a.ForEachEntry([&](const Value& k, const Value& va) {
        Value vb;
        // With equal sizes and unique keys, finding each entry of a in b is enough; no second pass
        // from b is needed. Returning false ends the walk at the first mismatch.
        if (!b.Find(k, &vb) || !DeepEqual(va, vb)) equal = false;
        return equal;
      });
      return equal;
    }
    case Kind::kRecord:
      if (a.object() == b.object()) return true;
      // A record type without == equals only the very same object.
      return a.type()->equal != nullptr && a.type()->equal(a.object(), b.object());
    case Kind::kOther:
      // Functions compare by the address of the function object, so two empty ones of one type are
      // equal and two copies are not.
      return a.object() == b.object();
  }
  return false;
}

std::string ValueText(const Value& v) {
  if (v.type() != nullptr && v.type()->text != nullptr) {
    // The kind test guards the object test: a Duration keeps its count in the union, where
    // object() has no meaning. A record without an object falls through to its type name.
    if (v.kind() != Kind::kRecord || v.object() != nullptr) return v.type()->text(v);
  }
  switch (v.kind()) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case Kind::kInt:
      return fmt::format("{}", v.AsInt());
    case Kind::kUint:
      return fmt::format("{}", v.AsUint());
    case Kind::kFloat:
      return fmt::format("{}", v.AsFloat());
    case Kind::kText:
      return std::string(v.AsText());
    case Kind::kBytes: {
      auto b = v.AsBytes();
      return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    }
    case Kind::kTime:
      return static_cast<const Time*>(v.object())->FormatRFC3339();
    case Kind::kReference:
      if (v.object() == nullptr) return "<nil>";
      return ValueText(v.Deref());
    case Kind::kList:
    case Kind::kArray: {
      std::string out = "[";
      for (std::size_t i = 0, n = v.Size(); i < n; ++i) {
        // Separates without a trailing space: 1, 2, 3 gives "[1 2 3]".
        if (i > 0) out += ' ';
        out += ValueText(v.At(i));
      }
      out += ']';
      return out;
    }
    case Kind::kMap: {
      std::string out = "map[";
      bool first = true;
      // Entries follow the container's own order, so text from an unordered map has no fixed
      // order.
      v.ForEachEntry([&](const Value& k, const Value& val) {
        if (!first) out += ' ';
        first = false;
        out += ValueText(k);
        out += ':';
        out += ValueText(val);
        return true;
      });
      out += ']';
      return out;
    }
    case Kind::kRecord:
    case Kind::kOther:
      return std::string(v.type()->name);
  }
  return {};
}

namespace value_internal {
// MakeTypeInfo installs this as the text form of Duration, so ValueText picks it before its
// integer case would print the bare count.
std::string DurationText(const Value& v) { return FormatDuration(Duration(v.AsInt())); }
}  // namespace value_internal

}  // namespace qv::validation
