#pragma once

// Records are described once and get their reader (from text, from a generic value, from a URL
// query) and their writer (compact, indented, generic value) from that description.
//
//   namespace json = vexmora::json;
//
//   struct KeyWrite {
//     std::string hostname;                         // not optional, not defaulted: required
//     std::string at;
//     static void describe(json::Fields<KeyWrite>& f) {
//       f.name("KeyWrite");
//       f("hostname", &KeyWrite::hostname);
//       f("at", &KeyWrite::at);
//     }
//   };
//
//   enum class SshMode { key_only, password, disabled };
//   constexpr auto json_variants(SshMode) {         // found by argument-dependent lookup
//     return json::variants<SshMode>({{SshMode::key_only, "key-only"},
//                                     {SshMode::password, "password"},
//                                     {SshMode::disabled, "disabled"}});
//   }
//
//   struct Settings {
//     std::optional<std::string> ssid;              // std::optional: null or missing = absent
//     std::uint32_t tang_threshold = 0;             // the default is the in-class initializer
//     std::optional<SshMode> ssh_mode;
//     std::optional<KeyWrite> auth_key_written_to;
//     static void describe(json::Fields<Settings>& f) {
//       f.name("Settings");
//       f("ssid", &Settings::ssid).defaulted();     // also defaulted in the array form
//       f("tangThreshold", &Settings::tang_threshold).defaulted();
//       f("sshMode", &Settings::ssh_mode).defaulted();
//       f("authKeyWrittenTo", &Settings::auth_key_written_to).defaulted();
//     }
//   };
//
//   json::read<Settings>(text)        -> Parsed<Settings>   (error with line and column)
//   json::from_value<Settings>(value) -> Parsed<Settings>   (error without position)
//   json::read_query<Query>("tail=5")  -> Parsed<Query>      (debug interface routes)
//   json::write(settings), json::write_indented(settings), json::to_value(settings)
//   error.display() gives "{message}" or "{message} at line {L} column {C}".
//
// Presence: a std::optional member is optional (null or missing gives absent; in the array form
// its position must be there unless it is also defaulted); `.defaulted()` makes a missing member
// take the value of a default-constructed record; any other member is required. `.alias("k")`
// adds a second key; `.omit_when_absent()` leaves an absent optional member out when writing.
// `.via<Adapter>()` reads and writes one member with the adapter's static read/write functions
// (same shape as a Codec) for a record's own departure. `f.flatten(&T::part)` takes the members
// of a described record member as the record's own, in their place. A type of one's own gets its
// JSON form by specialising `json::Codec<Type>`.
//
// Other member types: bool, std::string, every integer width (range errors as "u32", "i64"...),
// double, json::Value, std::vector<X>, std::map<std::string, X> (also unordered), nested
// records, described enums, and std::variant of json::Tag<"text"> / json::Tagged<"text", X>
// alternatives for enumerations whose variants carry a value ({"added":"1.2"} or "builtIn").

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "vexmora/records/json_error.hpp"
#include "vexmora/records/json_messages.hpp"
#include "vexmora/records/json_reader.hpp"
#include "vexmora/records/json_writer.hpp"
#include "vexmora/records/value.hpp"

namespace vexmora::json {

// The JSON form of a type: static `expected()`, `read(TextReader&, T&)`,
// `read(const Value&, T&, ReadError&)`, `write(Writer&, const T&)` and, for types that a URL
// query can hold, `read_query(std::string_view, T&, ReadError&)`.
template <typename T>
struct Codec;

template <typename T>
concept Codable = requires { Codec<T>::expected(); };

// Records a reading error from a generic value (no position) and returns false.
inline bool fail(ReadError& err, std::string message) {
  err = ReadError{.message = std::move(message)};
  return false;
}

// ---------------------------------------------------------------------------------------------
// Scalars

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static bool read(TextReader& r, std::string& out);
  static bool read(const Value& v, std::string& out, ReadError& err);
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static bool read_query(std::string_view text, std::string& out, ReadError&) {
    out = std::string(text);
    return true;
  }
};

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static bool read(TextReader& r, bool& out);
  static bool read(const Value& v, bool& out, ReadError& err);
  static void write(Writer& w, bool v) { w.boolean(v); }
  static bool read_query(std::string_view text, bool& out, ReadError& err);
};

template <>
struct Codec<double> {
  static std::string expected() { return "f64"; }
  static bool read(TextReader& r, double& out);
  static bool read(const Value& v, double& out, ReadError& err);
  static void write(Writer& w, double v) { w.f64(v); }
  static bool read_query(std::string_view text, double& out, ReadError& err);
};

template <>
struct Codec<Value> {
  static std::string expected() { return "any valid JSON value"; }
  static bool read(TextReader& r, Value& out) { return r.parse_value(out); }
  static bool read(const Value& v, Value& out, ReadError&) {
    out = v;
    return true;
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

namespace detail {

struct IntRange {
  bool is_signed;
  std::int64_t min;
  std::uint64_t max;
  std::string_view expected;  // "u32", "i64", ...
};

// Both fill `out` with a number of the range, as the widest type of its sign.
bool read_integer(TextReader& r, const IntRange& range, Number& out);
bool read_integer(const Value& v, const IntRange& range, Number& out, ReadError& err);
bool read_integer_query(std::string_view text, const IntRange& range, Number& out, ReadError& err);

template <typename I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

template <typename I>
constexpr IntRange integer_range() {
  return IntRange{std::is_signed_v<I>, static_cast<std::int64_t>(std::numeric_limits<I>::min()),
                  static_cast<std::uint64_t>(std::numeric_limits<I>::max()), integer_name<I>()};
}

template <typename I>
I integer_from(const Number& n) {
  return n.kind == Number::Kind::signed_integer ? static_cast<I>(n.i) : static_cast<I>(n.u);
}

}  // namespace detail

template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
  static std::string expected() { return std::string(detail::integer_name<I>()); }
  static bool read(TextReader& r, I& out) {
    Number n;
    if (!detail::read_integer(r, detail::integer_range<I>(), n)) return false;
    out = detail::integer_from<I>(n);
    return true;
  }
  static bool read(const Value& v, I& out, ReadError& err) {
    Number n;
    if (!detail::read_integer(v, detail::integer_range<I>(), n, err)) return false;
    out = detail::integer_from<I>(n);
    return true;
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.i64(v);
    } else {
      w.u64(v);
    }
  }
  static bool read_query(std::string_view text, I& out, ReadError& err) {
    Number n;
    if (!detail::read_integer_query(text, detail::integer_range<I>(), n, err)) return false;
    out = detail::integer_from<I>(n);
    return true;
  }
};

// ---------------------------------------------------------------------------------------------
// Containers

template <typename X>
struct Codec<std::optional<X>> {
  static std::string expected() { return Codec<X>::expected(); }
  static bool read(TextReader& r, std::optional<X>& out) {
    if (r.peek_ws() == 'n') {
      r.eat();
      if (!r.parse_ident("ull")) return false;
      out.reset();
      return true;
    }
    X x{};
    if (!Codec<X>::read(r, x)) return false;
    out = std::move(x);
    return true;
  }
  static bool read(const Value& v, std::optional<X>& out, ReadError& err) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    X x{};
    if (!Codec<X>::read(v, x, err)) return false;
    out = std::move(x);
    return true;
  }
  static void write(Writer& w, const std::optional<X>& v) {
    if (v) {
      Codec<X>::write(w, *v);
    } else {
      w.null();
    }
  }
  static bool read_query(std::string_view text, std::optional<X>& out, ReadError& err)
    requires requires(std::string_view t, X x, ReadError e) { Codec<X>::read_query(t, x, e); }
  {
    X x{};
    if (!Codec<X>::read_query(text, x, err)) return false;
    out = std::move(x);
    return true;
  }
};

template <typename X>
struct Codec<std::vector<X>> {
  static std::string expected() { return "a sequence"; }
  static bool read(TextReader& r, std::vector<X>& out) {
    int c = r.peek_ws();
    if (c < 0) return r.fail_at_peek(msg::kEofValue);
    if (c != '[') return r.invalid_type(expected());
    if (!r.enter()) return false;
    r.eat();
    out.clear();
    bool first = true;
    while (true) {
      TextReader::Next next = r.next_element(first);
      if (next == TextReader::Next::failed) return false;
      if (next == TextReader::Next::end) break;
      X x{};
      if (!Codec<X>::read(r, x)) return false;
      out.push_back(std::move(x));
    }
    r.eat();
    r.leave();
    return true;
  }
  static bool read(const Value& v, std::vector<X>& out, ReadError& err) {
    if (!v.is_array()) return fail(err, msg::invalid_type(describe_found(v), expected()));
    out.clear();
    out.reserve(v.size());
    for (const Value& element : v) {
      X x{};
      if (!Codec<X>::read(element, x, err)) return false;
      out.push_back(std::move(x));
    }
    return true;
  }
  static void write(Writer& w, const std::vector<X>& v) {
    w.begin_array();
    for (const X& x : v) Codec<X>::write(w, x);
    w.end_array();
  }
};

namespace detail {

template <typename M>
struct KeyedMapCodec {
  using X = typename M::mapped_type;
  static std::string expected() { return "a map"; }
  static bool read(TextReader& r, M& out) {
    int c = r.peek_ws();
    if (c < 0) return r.fail_at_peek(msg::kEofValue);
    if (c != '{') return r.invalid_type(expected());
    if (!r.enter()) return false;
    r.eat();
    out.clear();
    bool first = true;
    std::string key;
    while (true) {
      TextReader::Next next = r.next_key(first, key);
      if (next == TextReader::Next::failed) return false;
      if (next == TextReader::Next::end) break;
      if (!r.object_colon()) return false;
      X x{};
      if (!Codec<X>::read(r, x)) return false;
      out.insert_or_assign(key, std::move(x));  // a repeated name keeps the later value
    }
    r.eat();
    r.leave();
    return true;
  }
  static bool read(const Value& v, M& out, ReadError& err) {
    if (!v.is_object()) return fail(err, msg::invalid_type(describe_found(v), expected()));
    out.clear();
    for (const auto& [key, member] : v.items()) {
      X x{};
      if (!Codec<X>::read(member, x, err)) return false;
      out.insert_or_assign(key, std::move(x));
    }
    return true;
  }
  static void write(Writer& w, const M& v) {
    w.begin_object();
    for (const auto& [key, x] : v) {
      w.key(key);
      Codec<X>::write(w, x);
    }
    w.end_object();
  }
};

}  // namespace detail

template <typename X>
struct Codec<std::map<std::string, X>> : detail::KeyedMapCodec<std::map<std::string, X>> {};

template <typename X>
struct Codec<std::unordered_map<std::string, X>>
    : detail::KeyedMapCodec<std::unordered_map<std::string, X>> {};

// ---------------------------------------------------------------------------------------------
// Enumerations

template <typename E>
struct Variant {
  E value;
  std::string_view text;
};

// Variants in declaration order; the order is the one "unknown variant" messages list.
template <typename E, std::size_t N>
constexpr std::array<Variant<E>, N> variants(const Variant<E> (&list)[N]) {
  std::array<Variant<E>, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = list[i];
  return out;
}

template <typename E>
concept DescribedEnum = std::is_enum_v<E> && requires(E e) { json_variants(e); };

namespace detail {

// Enumeration reading shared by plain enums and tagged variants. From text, `head` reads a
// string or the opening of a one-member object up to its colon (`braced`); `unit_payload` reads
// the null a variant without data carries there; `tail` closes the object.
bool enum_head(TextReader& r, std::span<const std::string_view> texts, std::size_t& index,
               bool& braced);
bool enum_unit_payload(TextReader& r);
bool enum_tail(TextReader& r);
// From a generic value: `payload` is null for the string form.
bool enum_head(const Value& v, std::span<const std::string_view> texts, std::size_t& index,
               const Value*& payload, ReadError& err);
bool enum_unit_payload(const Value& payload, ReadError& err);
bool enum_query(std::string_view text, std::span<const std::string_view> texts, std::size_t& index,
                ReadError& err);
std::string unit_variant_for_newtype();

}  // namespace detail

template <DescribedEnum E>
struct Codec<E> {
  static const auto& table() {
    static const auto list = json_variants(E{});
    return list;
  }
  static const std::vector<std::string_view>& texts() {
    static const std::vector<std::string_view> t = [] {
      std::vector<std::string_view> out;
      for (const auto& v : table()) out.push_back(v.text);
      return out;
    }();
    return t;
  }
  static std::string expected() { return "string or map"; }
  static bool read(TextReader& r, E& out) {
    std::size_t index;
    bool braced;
    if (!detail::enum_head(r, texts(), index, braced)) return false;
    if (braced && (!detail::enum_unit_payload(r) || !detail::enum_tail(r))) return false;
    out = table()[index].value;
    return true;
  }
  static bool read(const Value& v, E& out, ReadError& err) {
    std::size_t index;
    const Value* payload;
    if (!detail::enum_head(v, texts(), index, payload, err)) return false;
    if (payload && !detail::enum_unit_payload(*payload, err)) return false;
    out = table()[index].value;
    return true;
  }
  static void write(Writer& w, E v) {
    for (const auto& variant : table()) {
      if (variant.value == v) return w.string(variant.text);
    }
    w.null();  // a value outside the described set
  }
  static bool read_query(std::string_view text, E& out, ReadError& err) {
    std::size_t index;
    if (!detail::enum_query(text, texts(), index, err)) return false;
    out = table()[index].value;
    return true;
  }
};

template <std::size_t N>
struct FixedString {
  char data[N]{};
  constexpr FixedString(const char (&s)[N]) { std::copy_n(s, N, data); }
  constexpr std::string_view view() const { return {data, N - 1}; }
};

// Alternatives of a std::variant enumeration: a variant without data, and one with a value.
template <FixedString Text>
struct Tag {
  static constexpr std::string_view json_tag = Text.view();
  bool operator==(const Tag&) const = default;
};

template <FixedString Text, typename X>
struct Tagged {
  static constexpr std::string_view json_tag = Text.view();
  X value{};
  bool operator==(const Tagged&) const = default;
};

template <typename A>
concept TaggedAlternative = requires {
  { A::json_tag } -> std::convertible_to<std::string_view>;
};

template <typename A>
concept CarriesValue = requires(A a) { a.value; };

template <TaggedAlternative... A>
struct Codec<std::variant<A...>> {
  using V = std::variant<A...>;
  static const std::vector<std::string_view>& texts() {
    static const std::vector<std::string_view> t{std::string_view(A::json_tag)...};
    return t;
  }
  static std::string expected() { return "string or map"; }

  static bool read(TextReader& r, V& out) {
    std::size_t index;
    bool braced;
    if (!detail::enum_head(r, texts(), index, braced)) return false;
    bool ok = false;
    dispatch(index, [&]<std::size_t I>() { ok = read_alternative<I>(r, braced, out); });
    return ok && (!braced || detail::enum_tail(r));
  }
  static bool read(const Value& v, V& out, ReadError& err) {
    std::size_t index;
    const Value* payload;
    if (!detail::enum_head(v, texts(), index, payload, err)) return false;
    bool ok = false;
    dispatch(index, [&]<std::size_t I>() { ok = read_alternative<I>(payload, out, err); });
    return ok;
  }
  static void write(Writer& w, const V& v) {
    std::visit(
        [&w]<typename Alt>(const Alt& alt) {
          if constexpr (CarriesValue<Alt>) {
            w.begin_object();
            w.key(Alt::json_tag);
            Codec<std::remove_cvref_t<decltype(alt.value)>>::write(w, alt.value);
            w.end_object();
          } else {
            w.string(Alt::json_tag);
          }
        },
        v);
  }

 private:
  template <typename F>
  static void dispatch(std::size_t index, F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((index == I ? (f.template operator()<I>(), true) : false) || ...);
    }(std::index_sequence_for<A...>{});
  }
  template <std::size_t I>
  static bool read_alternative(TextReader& r, bool braced, V& out) {
    using Alt = std::variant_alternative_t<I, V>;
    Alt alt{};
    if constexpr (CarriesValue<Alt>) {
      if (!braced) return r.fail_here(detail::unit_variant_for_newtype());
      if (!Codec<std::remove_cvref_t<decltype(alt.value)>>::read(r, alt.value)) return false;
    } else {
      if (braced && !detail::enum_unit_payload(r)) return false;
    }
    out.template emplace<I>(std::move(alt));
    return true;
  }
  template <std::size_t I>
  static bool read_alternative(const Value* payload, V& out, ReadError& err) {
    using Alt = std::variant_alternative_t<I, V>;
    Alt alt{};
    if constexpr (CarriesValue<Alt>) {
      if (!payload) return fail(err, detail::unit_variant_for_newtype());
      if (!Codec<std::remove_cvref_t<decltype(alt.value)>>::read(*payload, alt.value, err)) {
        return false;
      }
    } else {
      if (payload && !detail::enum_unit_payload(*payload, err)) return false;
    }
    out.template emplace<I>(std::move(alt));
    return true;
  }
};

// ---------------------------------------------------------------------------------------------
// Records

template <typename T>
struct MemberSpec {
  std::string key;
  std::string alias;  // empty: none
  bool optional = false;
  bool defaulted = false;
  bool omit_when_absent = false;
  std::function<bool(TextReader&, T&)> read_text;
  std::function<bool(const Value&, T&, ReadError&)> read_value;
  std::function<bool(std::string_view, T&, ReadError&)> read_query;  // empty: not in queries
  std::function<void(Writer&, const T&)> write;
  std::function<bool(const T&)> is_absent;  // optional members only
  std::function<void(T&)> reset;            // optional members only
};

template <typename M>
struct IsOptional : std::false_type {};
template <typename X>
struct IsOptional<std::optional<X>> : std::true_type {};

template <typename T, typename M>
class MemberRef {
 public:
  MemberRef(MemberSpec<T>& spec, M T::* member) : spec_(spec), member_(member) {}

  MemberRef& alias(std::string_view key) {
    spec_.alias = std::string(key);
    return *this;
  }
  MemberRef& defaulted() {
    spec_.defaulted = true;
    return *this;
  }
  MemberRef& omit_when_absent()
    requires IsOptional<M>::value
  {
    spec_.omit_when_absent = true;
    return *this;
  }
  template <typename Adapter>
  MemberRef& via() {
    bind<Adapter>(spec_, member_);
    return *this;
  }

  template <typename C>
  static void bind(MemberSpec<T>& s, M T::* p) {
    s.read_text = [p](TextReader& r, T& obj) { return C::read(r, obj.*p); };
    s.read_value = [p](const Value& v, T& obj, ReadError& err) { return C::read(v, obj.*p, err); };
    s.write = [p](Writer& w, const T& obj) { C::write(w, obj.*p); };
    if constexpr (requires(std::string_view t, M m, ReadError e) { C::read_query(t, m, e); }) {
      s.read_query = [p](std::string_view text, T& obj, ReadError& err) {
        return C::read_query(text, obj.*p, err);
      };
    } else {
      s.read_query = nullptr;
    }
  }

 private:
  MemberSpec<T>& spec_;
  M T::* member_;
};

template <typename T>
struct RecordTable {
  std::string name;
  std::string expected;       // "struct Name"
  std::string with_elements;  // "struct Name with N elements"
  std::vector<MemberSpec<T>> members;

  int find(std::string_view key) const {
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].key == key || (!members[i].alias.empty() && members[i].alias == key)) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
};

template <typename T>
class Fields {
 public:
  void name(std::string_view record_name) { name_ = std::string(record_name); }

  template <typename M>
  MemberRef<T, M> operator()(std::string_view key, M T::* member) {
    static_assert(Codable<M>, "no JSON form for this member type: specialise json::Codec");
    MemberSpec<T>& spec = specs_.emplace_back();
    spec.key = std::string(key);
    if constexpr (IsOptional<M>::value) {
      spec.optional = true;
      spec.is_absent = [member](const T& obj) { return !(obj.*member).has_value(); };
      spec.reset = [member](T& obj) { (obj.*member).reset(); };
    }
    MemberRef<T, M>::template bind<Codec<M>>(spec, member);
    return MemberRef<T, M>(spec, member);
  }

  // The members of the described record held in `part`, read and written here as if declared
  // in its place: one record can carry the members that several JSON forms share.
  template <typename P>
  void flatten(P T::* part) {
    Fields<P> inner;
    P::describe(inner);
    for (MemberSpec<P>& m : std::move(inner).finish().members) {
      MemberSpec<T>& spec = specs_.emplace_back();
      spec.key = std::move(m.key);
      spec.alias = std::move(m.alias);
      spec.optional = m.optional;
      spec.defaulted = m.defaulted;
      spec.omit_when_absent = m.omit_when_absent;
      spec.read_text = [part, f = std::move(m.read_text)](TextReader& r, T& obj) {
        return f(r, obj.*part);
      };
      spec.read_value = [part, f = std::move(m.read_value)](const Value& v, T& obj,
                                                            ReadError& err) {
        return f(v, obj.*part, err);
      };
      if (m.read_query) {
        spec.read_query = [part, f = std::move(m.read_query)](std::string_view text, T& obj,
                                                              ReadError& err) {
          return f(text, obj.*part, err);
        };
      }
      spec.write = [part, f = std::move(m.write)](Writer& w, const T& obj) { f(w, obj.*part); };
      if (m.is_absent) {
        spec.is_absent = [part, f = std::move(m.is_absent)](const T& obj) { return f(obj.*part); };
      }
      if (m.reset) spec.reset = [part, f = std::move(m.reset)](T& obj) { f(obj.*part); };
    }
  }

  RecordTable<T> finish() && {
    RecordTable<T> table;
    table.name = name_.empty() ? std::string("<unnamed>") : name_;
    table.expected = "struct " + table.name;
    table.with_elements = msg::struct_with_elements(table.name, specs_.size());
    table.members.assign(std::make_move_iterator(specs_.begin()),
                         std::make_move_iterator(specs_.end()));
    return table;
  }

 private:
  std::string name_;
  std::deque<MemberSpec<T>> specs_;  // stable while the chain of one member is being built
};

template <typename T>
concept Described = requires(Fields<T>& f) { T::describe(f); };

template <Described T>
const RecordTable<T>& record_table() {
  static const RecordTable<T> table = [] {
    Fields<T> f;
    T::describe(f);
    return std::move(f).finish();
  }();
  return table;
}

namespace detail {

template <typename T>
bool read_record(const RecordTable<T>& table, TextReader& r, T& out) {
  const std::size_t n = table.members.size();
  int c = r.peek_ws();
  if (c < 0) return r.fail_at_peek(msg::kEofValue);
  T obj{};
  if (c == '{') {
    if (!r.enter()) return false;
    r.eat();
    std::vector<char> seen(n, 0);
    bool first = true;
    std::string key;
    while (true) {
      TextReader::Next next = r.next_key(first, key);
      if (next == TextReader::Next::failed) return false;
      if (next == TextReader::Next::end) break;
      int index = table.find(key);
      if (index < 0) {
        if (!r.object_colon() || !r.skip_value()) return false;
        continue;
      }
      const MemberSpec<T>& m = table.members[static_cast<std::size_t>(index)];
      if (seen[static_cast<std::size_t>(index)]) {
        r.peek_ws();
        return r.fail_here(msg::duplicate_field(m.key));
      }
      seen[static_cast<std::size_t>(index)] = 1;
      if (!r.object_colon() || !m.read_text(r, obj)) return false;
    }
    r.eat();  // the closing brace: missing members are reported after it
    for (std::size_t i = 0; i < n; ++i) {
      const MemberSpec<T>& m = table.members[i];
      if (seen[i] || m.defaulted) continue;
      if (!m.optional) return r.fail_here(msg::missing_field(m.key));
      m.reset(obj);
    }
    r.leave();
  } else if (c == '[') {
    if (!r.enter()) return false;
    r.eat();
    bool first = true;
    bool closed = false;
    for (std::size_t i = 0; i < n; ++i) {
      TextReader::Next next = r.next_element(first);
      if (next == TextReader::Next::failed) return false;
      if (next == TextReader::Next::end) {
        r.eat();
        for (std::size_t j = i; j < n; ++j) {
          if (!table.members[j].defaulted) {
            return r.fail_here(msg::invalid_length(j, table.with_elements));
          }
        }
        closed = true;
        break;
      }
      if (!table.members[i].read_text(r, obj)) return false;
    }
    if (!closed && !r.end_fixed_seq()) return false;
    r.leave();
  } else {
    return r.invalid_type(table.expected);
  }
  out = std::move(obj);
  return true;
}

template <typename T>
bool read_record(const RecordTable<T>& table, const Value& v, T& out, ReadError& err) {
  const std::size_t n = table.members.size();
  T obj{};
  if (v.is_object()) {
    std::vector<char> seen(n, 0);
    for (const auto& [key, member] : v.items()) {  // in key order
      int index = table.find(key);
      if (index < 0) continue;
      const MemberSpec<T>& m = table.members[static_cast<std::size_t>(index)];
      if (seen[static_cast<std::size_t>(index)]) return fail(err, msg::duplicate_field(m.key));
      seen[static_cast<std::size_t>(index)] = 1;
      if (!m.read_value(member, obj, err)) return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const MemberSpec<T>& m = table.members[i];
      if (seen[i] || m.defaulted) continue;
      if (!m.optional) return fail(err, msg::missing_field(m.key));
      m.reset(obj);
    }
  } else if (v.is_array()) {
    const std::size_t len = v.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= len) {
        for (std::size_t j = i; j < n; ++j) {
          if (!table.members[j].defaulted) {
            return fail(err, msg::invalid_length(j, table.with_elements));
          }
        }
        break;
      }
      if (!table.members[i].read_value(v[i], obj, err)) return false;
    }
    if (len > n) return fail(err, msg::invalid_length(len, "fewer elements in array"));
  } else {
    return fail(err, msg::invalid_type(describe_found(v), table.expected));
  }
  out = std::move(obj);
  return true;
}

template <typename T>
void write_record(const RecordTable<T>& table, Writer& w, const T& v) {
  w.begin_object();
  for (const MemberSpec<T>& m : table.members) {
    if (m.omit_when_absent && m.is_absent(v)) continue;
    w.key(m.key);
    m.write(w, v);
  }
  w.end_object();
}

// application/x-www-form-urlencoded pairs, '+' as blank and percent escapes decoded.
std::vector<std::pair<std::string, std::string>> decode_query(std::string_view query);

template <typename T>
bool read_query_record(const RecordTable<T>& table, std::string_view query, T& out,
                       ReadError& err) {
  const std::size_t n = table.members.size();
  T obj{};
  std::vector<char> seen(n, 0);
  for (const auto& [key, text] : decode_query(query)) {
    int index = table.find(key);
    if (index < 0) continue;
    const MemberSpec<T>& m = table.members[static_cast<std::size_t>(index)];
    if (seen[static_cast<std::size_t>(index)]) return fail(err, msg::duplicate_field(m.key));
    seen[static_cast<std::size_t>(index)] = 1;
    if (!m.read_query) {
      return fail(err, msg::invalid_type("string " + msg::debug_quoted(text), "a plain value"));
    }
    if (!m.read_query(text, obj, err)) return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const MemberSpec<T>& m = table.members[i];
    if (seen[i] || m.defaulted) continue;
    if (!m.optional) return fail(err, msg::missing_field(m.key));
    m.reset(obj);
  }
  out = std::move(obj);
  return true;
}

}  // namespace detail

template <Described T>
struct Codec<T> {
  static std::string expected() { return record_table<T>().expected; }
  static bool read(TextReader& r, T& out) { return detail::read_record(record_table<T>(), r, out); }
  static bool read(const Value& v, T& out, ReadError& err) {
    return detail::read_record(record_table<T>(), v, out, err);
  }
  static void write(Writer& w, const T& v) { detail::write_record(record_table<T>(), w, v); }
};

// ---------------------------------------------------------------------------------------------
// Entry points

// One whole JSON text (only whitespace around the value).
template <Codable T>
Parsed<T> read(std::string_view text) {
  TextReader r(text);
  T out{};
  if (!Codec<T>::read(r, out) || !r.finish()) return std::unexpected(r.take_error());
  return out;
}

template <Codable T>
Parsed<T> read(std::span<const std::uint8_t> bytes) {
  return read<T>(as_text(bytes));
}

template <Codable T>
Parsed<T> from_value(const Value& value) {
  T out{};
  ReadError err;
  if (!Codec<T>::read(value, out, err)) return std::unexpected(std::move(err));
  return out;
}

// A record from the query part of a URL (without the '?').
template <Described T>
Parsed<T> read_query(std::string_view query) {
  T out{};
  ReadError err;
  if (!detail::read_query_record(record_table<T>(), query, out, err)) {
    return std::unexpected(std::move(err));
  }
  return out;
}

template <Codable T>
std::string write(const T& v) {
  Writer w;
  Codec<T>::write(w, v);
  return w.take();
}

template <Codable T>
std::string write_indented(const T& v) {
  Writer w(Writer::Style::indented);
  Codec<T>::write(w, v);
  return w.take();
}

// The generic value of a record: its objects then hold their members in key order.
template <Codable T>
Value to_value(const T& v) {
  // Our own output is valid JSON; it is re-read without the depth budget, since a record may
  // nest a generic value that was already as deep as the budget allows.
  const std::string text = write(v);
  TextReader r(text, std::numeric_limits<int>::max());
  Value out;
  if (!r.parse_value(out)) return Value();
  return out;
}

}  // namespace vexmora::json
