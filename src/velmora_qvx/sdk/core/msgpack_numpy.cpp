/*
 * Turns a Value tree into MessagePack bytes and back. Encoding is a recursive walk in which pack()
 * hands the tree to pack_value(), and the bytes are appended to one vector through VectorStream.
 * Decoding is driven by msgpack::parse, which calls the Builder's visit, start and end methods in
 * input order, and the Builder writes each value straight into its final place under the root. A
 * map that stands for a numpy array or scalar is converted when it closes, so inner maps are
 * converted before the ones around them. Bad content and bad format both leave unpack() as
 * DecodeError.
 */
#include "velmora_qvx/sdk/core/msgpack_numpy.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>

#include <fmt/format.h>
#include <msgpack.hpp>

namespace velmora_qvx::sdk::msgpack_numpy {
namespace {

// ---------------------------------------------------------------------------------------
// Encoding

struct VectorStream {
  // Borrowed: the vector must outlive the stream, and the stream must outlive the packer, which
  // keeps a reference to it. Callers therefore make the stream a named local.
  std::vector<std::uint8_t>& out;
  void write(const char* p, std::size_t n) { out.insert(out.end(), p, p + n); }
};
using Packer = msgpack::packer<VectorStream>;

// MessagePack headers hold at most 32 bits of length or count. Without the check the cast would
// drop the high bits and the header would disagree with the body: 4294967295 passes, 4294967296
// throws.
std::uint32_t checked_length(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("value too large for MessagePack");
  }
  return static_cast<std::uint32_t>(n);
}

void pack_bin(Packer& pk, const void* p, std::size_t n) {
  pk.pack_bin(checked_length(n));
  // The bare cast loses nothing here, since checked_length() has already thrown for a larger n.
  pk.pack_bin_body(static_cast<const char*>(p), static_cast<std::uint32_t>(n));
}

void pack_str(Packer& pk, std::string_view s) {
  pk.pack_str(checked_length(s.size()));
  pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
}

// Python writes every float as float64, also an integral one such as 0.0, which msgpack-cxx's
// pack_double would turn into an integer.
void pack_float64(Packer& pk, double d) {
  const auto bits = std::bit_cast<std::uint64_t>(d);
  char buf[9];
  buf[0] = static_cast<char>(0xcb);
  // MessagePack numbers are big-endian, so the shift runs from 56 down to 0. For example, 1.0 has
  // the bits 0x3ff0000000000000 and is written as cb 3f f0 and six zero bytes.
  for (int i = 0; i < 8; ++i) buf[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
  pk.pack_bin_body(buf, sizeof buf);  // raw bytes, no header
}

// The map msgpack-numpy writes for an array; keys are binary, in this order.
void pack_array_map(Packer& pk, std::string_view type, std::span<const std::size_t> shape,
                    const void* data, std::size_t bytes) {
  pk.pack_map(5);
  pack_bin(pk, "nd", 2);
  pk.pack_true();
  pack_bin(pk, "type", 4);
  pack_str(pk, type);
  pack_bin(pk, "kind", 4);
  pack_bin(pk, "", 0);
  pack_bin(pk, "shape", 5);
  pk.pack_array(checked_length(shape.size()));
  // pack_uint64 picks the shortest form that holds the number, so a dimension of 3 takes one byte.
  for (std::size_t n : shape) pk.pack_uint64(n);
  pack_bin(pk, "data", 4);
  pack_bin(pk, data, bytes);
}

// The text from str() is a temporary that pack_array_map() only borrows; it lives until this call
// has returned, by which time its characters are in the stream.
void pack_ndarray(Packer& pk, const NdArray& a) {
  pack_array_map(pk, a.dtype().str(), a.shape(), a.data().data(), a.data().size());
}

// Recurses once per nesting level. A container writes its element count first and then exactly
// that many elements, or key and value pairs, in stored order. kMaxDepth is applied by unpack()
// and not here.
void pack_value(Packer& pk, const Value& v) {
  switch (v.type()) {
    case Value::Type::kNil:
      pk.pack_nil();
      return;
    case Value::Type::kBool:
      v.as_bool() ? pk.pack_true() : pk.pack_false();
      return;
    case Value::Type::kInt:
      pk.pack_int64(v.as_int());
      return;
    case Value::Type::kUint:
      pk.pack_uint64(v.as_uint());
      return;
    case Value::Type::kFloat:
      pack_float64(pk, v.as_double());
      return;
    case Value::Type::kStr:
      pack_str(pk, v.as_str());
      return;
    case Value::Type::kBin:
      pack_bin(pk, v.as_bytes().data(), v.as_bytes().size());
      return;
    case Value::Type::kArray:
      pk.pack_array(checked_length(v.as_array().size()));
      for (const Value& x : v.as_array()) pack_value(pk, x);
      return;
    case Value::Type::kMap:
      pk.pack_map(checked_length(v.as_map().size()));
      for (const auto& [k, x] : v.as_map()) {
        pack_value(pk, k);
        pack_value(pk, x);
      }
      return;
    case Value::Type::kNdArray:
      pack_ndarray(pk, v.as_ndarray());
      return;
  }
}

// ---------------------------------------------------------------------------------------
// Decoding

// Strict UTF-8 as Python decodes text: no overlong forms, no surrogates, nothing beyond
// U+10FFFF.
bool valid_utf8(const unsigned char* s, std::size_t n) {
  // The lead byte gives the sequence length and the top bits of the code point; each continuation
  // byte then adds six bits.
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // C0 and C1 could only begin overlong forms of ASCII. Starting at C2 rules these out, so the
    // check after the loop needs no case for length 2.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Keeps the loop below inside the text when a sequence is cut off at the end. As i < n holds,
    // the subtraction cannot wrap.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // These forms are well built but forbidden. E0 80 AF decodes to 0x2F, which is below 0x800 and
    // so overlong; ED A0 80 decodes to 0xD800, a surrogate; F4 90 80 80 decodes to 0x110000, past
    // the last code point.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// The key must be text or bytes, which Builder::emit() ensures for decoded maps. The view borrows
// the key's storage and must not outlive it.
std::string_view key_text(const Value& k) {
  if (k.is_str()) return k.as_str();
  const auto& b = k.as_bytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

[[noreturn]] void malformed(std::string_view what) {
  throw DecodeError(fmt::format("malformed array map: {}", what));
}

std::string_view text_or_bytes(const Value& v, std::string_view field) {
  if (v.is_str()) return v.as_str();
  if (v.type() == Value::Type::kBin) return key_text(v);
  malformed(fmt::format("'{}' must be text or bytes, got {}", field, v.type_name()));
}

const Value& required(const Value& map, std::string_view field) {
  const Value* v = map.find(field);
  if (v == nullptr) malformed(fmt::format("missing '{}'", field));
  return *v;
}

// Reverses the bytes of each item in place: with an item size of 2, 01 02 03 04 becomes 02 01 04
// 03. The item size must not be zero or the loop would not end; Dtype::parse() yields 1 to 8. An
// incomplete item at the end is left as it is, and the later size check rejects it.
void swap_items(std::vector<std::uint8_t>& data, std::size_t itemsize) {
  for (std::size_t i = 0; i + itemsize <= data.size(); i += itemsize) {
    std::reverse(data.begin() + static_cast<std::ptrdiff_t>(i),
                 data.begin() + static_cast<std::ptrdiff_t>(i + itemsize));
  }
}

Dtype parse_dtype(const Value& type, bool* big_endian) {
  const std::string_view text = text_or_bytes(type, "type");
  try {
    return Dtype::parse(text, big_endian);
  } catch (const std::invalid_argument& e) {
    // Rethrown as DecodeError so that unpack() passes the message on unchanged instead of
    // prefixing it as a format error.
    throw DecodeError(e.what());
  }
}

// A numpy scalar as msgpack-numpy writes it ("nd" false): a plain number.
Value scalar_from_map(const Value& map) {
  bool big_endian = false;
  const Dtype dtype = parse_dtype(required(map, "type"), &big_endian);
  const Value& data = required(map, "data");
  if (data.type() != Value::Type::kBin) malformed("'data' must be bytes");
  std::vector<std::uint8_t> bytes = data.as_bytes();
  // Must come before the switch, which reads bytes[0] and copies itemsize bytes without looking at
  // the size again.
  if (bytes.size() != dtype.itemsize) {
    malformed(fmt::format("scalar data holds {} bytes where its type needs {}", bytes.size(),
                          dtype.itemsize));
  }
  if (big_endian) swap_items(bytes, dtype.itemsize);
  std::int64_t i = 0;
  std::uint64_t u = 0;
  switch (dtype.kind) {
    case Dtype::Kind::kBool:
      return Value(bytes[0] != 0);
    case Dtype::Kind::kFloat:
      // A one-element array lets NdArray::at() do the conversion from 2, 4 or 8 bytes to double.
      return Value(NdArray(dtype, {1}, std::move(bytes)).at(0));
    case Dtype::Kind::kInt:
      // Fills the low bytes of a zeroed integer, which is right only on a little-endian host and
      // after the swap above.
      std::memcpy(&i, bytes.data(), dtype.itemsize);
      // Sign-extend from the item's width.
      if (dtype.itemsize < 8) {
        // For one byte 0xfe, i is 254 and shift is 56: the left shift moves the item's sign bit to
        // the top, and the signed right shift brings back -2.
        const int shift = 64 - static_cast<int>(dtype.itemsize) * 8;
        i = static_cast<std::int64_t>(static_cast<std::uint64_t>(i) << shift) >> shift;
      }
      return Value(i);
    case Dtype::Kind::kUint:
      std::memcpy(&u, bytes.data(), dtype.itemsize);
      return Value(u);
  }
  malformed("unsupported scalar");
}

Value array_from_map(const Value& map) {
  bool big_endian = false;
  const Dtype dtype = parse_dtype(required(map, "type"), &big_endian);
  // A map without 'kind' is taken as a plain array. Of the kinds given, only the empty one is
  // accepted.
  if (const Value* kind = map.find("kind")) {
    const std::string_view k = text_or_bytes(*kind, "kind");
    if (k == "V") throw DecodeError("structured arrays are not supported");
    if (!k.empty()) malformed(fmt::format("unknown kind '{}'", k));
  }
  const Value& shape_value = required(map, "shape");
  if (!shape_value.is_array()) malformed("'shape' must be a list of integers");
  std::vector<std::size_t> shape;
  for (const Value& n : shape_value.as_array()) {
    // The sign is checked before the cast, which would turn -1 into a huge dimension.
    if (n.type() != Value::Type::kInt || n.as_int() < 0) {
      malformed("'shape' must be a list of non-negative integers");
    }
    shape.push_back(static_cast<std::size_t>(n.as_int()));
  }
  const Value& data = required(map, "data");
  if (data.type() != Value::Type::kBin) malformed("'data' must be bytes");
  std::vector<std::uint8_t> bytes = data.as_bytes();
  if (big_endian) swap_items(bytes, dtype.itemsize);
  // The constructor checks the number of dimensions, the overflow of their product and the byte
  // count, so none of this is repeated here. Shape [2, 3] of "<f8" needs exactly 48 bytes.
  try {
    return Value(NdArray(dtype, std::move(shape), std::move(bytes)));
  } catch (const std::invalid_argument& e) {
    throw DecodeError(e.what());
  }
}

// Builds the value tree as the parser walks the bytes. Containers grow with what actually
// arrives, never by the count a header announces, so a short input cannot make us allocate
// much more than its own size.
class Builder {
 public:
  explicit Builder(Value& root, std::size_t input_size) : root_(root), input_size_(input_size) {}

  bool visit_nil() { return emit(Value()); }
  bool visit_boolean(bool b) { return emit(Value(b)); }
  bool visit_positive_integer(std::uint64_t u) { return emit(Value(u)); }
  bool visit_negative_integer(std::int64_t i) { return emit(Value(i)); }
  bool visit_float32(float f) { return emit(Value(static_cast<double>(f))); }
  bool visit_float64(double d) { return emit(Value(d)); }
  bool visit_str(const char* p, std::uint32_t n) {
    if (!valid_utf8(reinterpret_cast<const unsigned char*>(p), n)) {
      throw DecodeError("text is not valid UTF-8");
    }
    return emit(Value(std::string(p, n)));
  }
  bool visit_bin(const char* p, std::uint32_t n) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(p);
    return emit(Value(Value::Bytes(b, b + n)));
  }
  bool visit_ext(const char* p, std::uint32_t n) {
    // The extension type is the first of the n bytes and is signed, so 0xff is reported as -1.
    const int type = n > 0 ? static_cast<signed char>(p[0]) : 0;
    throw DecodeError(fmt::format("unsupported MessagePack extension type {}", type));
  }

  bool start_array(std::uint32_t n) {
    Value& slot = open_container();
    slot = Value(Value::Array{});
    slot.as_array().reserve(std::min<std::size_t>({n, input_size_, 16}));
    stack_.push_back({&slot, State::kItem});
    return true;
  }
  // Nothing to prepare: slot() appends the element when its value arrives.
  bool start_array_item() { return true; }
  bool end_array_item() { return true; }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool start_map(std::uint32_t n) {
    Value& slot = open_container();
    slot = Value(Value::Map{});
    slot.as_map().reserve(std::min<std::size_t>({n, input_size_, 16}));
    stack_.push_back({&slot, State::kKey});
    return true;
  }
  // Appends an empty pair that the next two values fill. For {"a": 1}, "a" goes to first while the
  // state is kKey; start_map_value() then switches to kValue and 1 goes to second.
  bool start_map_key() {
    stack_.back().value->as_map().emplace_back();
    stack_.back().state = State::kKey;
    return true;
  }
  bool end_map_key() { return true; }
  bool start_map_value() {
    stack_.back().state = State::kValue;
    return true;
  }
  bool end_map_value() { return true; }
  bool end_map() {
    // Taken before the pop, which destroys the frame but not the Value it points to.
    Value& map = *stack_.back().value;
    stack_.pop_back();
    // Runs before the lookups below, so a map that repeats a key such as "type" is refused and no
    // lookup has to choose between two entries.
    check_unique_keys(map.as_map());
    if (const Value* nd = map.find("nd")) {
      if (nd->type() != Value::Type::kBool) malformed("'nd' must be true or false");
      // The right side builds a complete new Value, with its own copy of the data bytes, before
      // the assignment replaces the map it was read from.
      map = nd->as_bool() ? array_from_map(map) : scalar_from_map(map);
    }
    return true;
  }

  // Format errors are only noted here. The parser then returns false, and unpack() throws with
  // this text.
  void parse_error(std::size_t, std::size_t) { error_ = "invalid MessagePack data"; }
  void insufficient_bytes(std::size_t, std::size_t) {
    error_ = "truncated MessagePack data: the value is incomplete";
  }
  bool referenced() const { return false; }
  void set_referenced(bool) {}

  const std::string& error() const { return error_; }

 private:
  enum class State { kItem, kKey, kValue };
  struct Frame {
    // Points into the parent container or to the root. A parent grows only while its own frame is
    // on top, and so not while a child is open; that keeps this pointer valid when vectors
    // reallocate.
    Value* value;
    State state;
  };

  // Gives the place for the next value. In an array each call appends an element, so it must be
  // called exactly once per value; in a map the pair already exists from start_map_key().
  Value& slot() {
    if (stack_.empty()) return root_;
    Frame& top = stack_.back();
    switch (top.state) {
      case State::kItem:
        return top.value->as_array().emplace_back();
      case State::kKey:
        return top.value->as_map().back().first;
      case State::kValue:
        return top.value->as_map().back().second;
    }
    return root_;
  }

  bool emit(Value v) {
    if (!stack_.empty() && stack_.back().state == State::kKey && !v.is_str() &&
        v.type() != Value::Type::kBin) {
      throw DecodeError(fmt::format("map key must be text or bytes, got {}", v.type_name()));
    }
    slot() = std::move(v);
    return true;
  }

  Value& open_container() {
    if (!stack_.empty() && stack_.back().state == State::kKey) {
      throw DecodeError("map key must be text or bytes, got a container");
    }
    // The stack holds the containers now open, so the 1025th nested one is refused. An encoded
    // array uses two levels, its map and its shape list.
    if (stack_.size() >= kMaxDepth) {
      throw DecodeError(fmt::format("nesting deeper than {} levels", kMaxDepth));
    }
    return slot();
  }

  static void check_unique_keys(const Value::Map& map) {
    // Text and bytes keys are distinct even with equal contents, as in Python.
    std::unordered_set<std::string> seen;
    seen.reserve(map.size());
    for (const auto& entry : map) {
      const Value& k = entry.first;
      // The tag keeps the two kinds of key apart in one set: text "a" is stored as "sa" and bytes
      // "a" as "ba".
      std::string tagged(1, k.is_str() ? 's' : 'b');
      tagged += key_text(k);
      if (!seen.insert(std::move(tagged)).second) {
        throw DecodeError(fmt::format("duplicate map key '{}'", key_text(k)));
      }
    }
  }

  Value& root_;
  std::size_t input_size_;
  std::vector<Frame> stack_;
  std::string error_;
};

}  // namespace

std::vector<std::uint8_t> pack(const Value& value) {
  std::vector<std::uint8_t> out;
  VectorStream stream{out};
  Packer pk(stream);
  pack_value(pk, value);
  return out;
}

void pack_f8_array(std::vector<std::uint8_t>& out, std::span<const double> values) {
  static_assert(std::endian::native == std::endian::little, "the data bytes are little-endian");
  // VectorStream only appends, so old contents would otherwise stay in front of the new array.
  out.clear();
  VectorStream stream{out};
  Packer pk(stream);
  const std::size_t shape[] = {values.size()};
  pack_array_map(pk, "<f8", shape, values.data(), values.size_bytes());
}

Value unpack(std::span<const std::uint8_t> data) {
  Value root;
  if (data.empty()) throw DecodeError("truncated MessagePack data: no bytes");
  Builder builder(root, data.size());
  std::size_t offset = 0;
  bool ok = false;
  try {
    ok = msgpack::parse(reinterpret_cast<const char*>(data.data()), data.size(), offset, builder);
  } catch (const DecodeError&) {
    // DecodeError is a std::exception too; without this handler the next one would wrap its
    // message a second time.
    throw;
  } catch (const std::exception& e) {
    throw DecodeError(fmt::format("invalid MessagePack data: {}", e.what()));
  }
  if (!ok) {
    throw DecodeError(builder.error().empty() ? "invalid MessagePack data" : builder.error());
  }
  // The parser stops after one value and leaves offset at the first unread byte. For the bytes c0
  // c0 it reads one nil, offset is 1 and one extra byte is reported.
  if (offset != data.size()) {
    throw DecodeError(fmt::format("extra data: {} bytes after the value", data.size() - offset));
  }
  return root;
}

Value unpack(std::string_view data) {
  return unpack(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                              data.size()));
}

}  // namespace velmora_qvx::sdk::msgpack_numpy
