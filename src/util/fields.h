#pragma once
// Field tables: a record's fields listed once, each as its member, its JSON
// key and what to write when it is empty. A record opts in by specialising
// RecordFields; util/fields_json.h encodes and decodes records from their
// table, and keyOf names a field's key where JSON is read by hand.
//
// This header is light on purpose (no JSON library), so record headers can
// carry their tables.
#include <cstdint>
#include <memory>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace tavrin {

// What an empty text or list, or an absent nested record, becomes in JSON.
enum class IfEmpty : uint8_t {
  Write,  // written as it is: "" or []
  Omit,   // the member is left out
  Null,   // the member is written as null
};

template <class Rec, class T>
struct Field {
  std::string_view key;
  T Rec::*member;
  IfEmpty ifEmpty = IfEmpty::Write;
  std::string_view item = {};  // lists: what one element is called in decoding errors
};

template <class Rec, class T>
constexpr Field<Rec, T> field(std::string_view key, T Rec::*member, IfEmpty ifEmpty = IfEmpty::Write) {
  return {key, member, ifEmpty, {}};
}

// A list of records; item names one element in decoding errors ("peer 3").
template <class Rec, class T>
constexpr Field<Rec, T> listField(std::string_view key, T Rec::*member, std::string_view item,
                                  IfEmpty ifEmpty = IfEmpty::Write) {
  return {key, member, ifEmpty, item};
}

// Specialised for each record with `static constexpr std::tuple list{...}`
// holding its fields in JSON order.
template <class Rec>
struct RecordFields;

// Calls fn(field) for each field of Rec, in order.
template <class Rec, class Fn>
constexpr void forEachField(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, RecordFields<Rec>::list);
}

// The JSON key of a member; a member missing from the table does not compile.
template <class Rec, class T>
consteval std::string_view keyOf(T Rec::*member) {
  std::string_view key;
  forEachField<Rec>([&](const auto& f) {
    if constexpr (std::is_same_v<decltype(f.member), T Rec::*>) {
      if (f.member == member) key = f.key;
    }
  });
  if (key.empty()) throw "the member is not in its record's field table";
  return key;
}

// The kinds of member a field table may hold beside plain values, for its readers and writers.
namespace fields_detail {
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsUnique : std::false_type {};
template <class T>
struct IsUnique<std::unique_ptr<T>> : std::true_type {};
}  // namespace fields_detail

}  // namespace tavrin
