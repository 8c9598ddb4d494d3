#pragma once
// JSON encoding and decoding of records from their field tables
// (util/fields.h). Texts, booleans, 64-bit integers, secrets, state words
// (any enumeration with a wordText overload), lists of records and optional
// nested records. Include only from units that encode or decode JSON.
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "util/fields.h"
#include "util/json.h"
#include "util/secret.h"

namespace tavrin {

template <class Rec>
OJson encodeRecord(const Rec& rec);

// Fills rec from the object r reads, field by field in table order. context
// names the record in errors; nested records and list elements extend it
// ("network 1 cache", "network 1 cache peer 2").
template <class Rec>
void decodeRecord(FieldReader& r, Rec& rec, const std::string& context);

namespace fields_detail {

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
void put(OJson& obj, std::string_view key, const T& v, IfEmpty ifEmpty) {
  std::string k(key);
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.empty() && ifEmpty == IfEmpty::Omit) return;
    obj[k] = v;
  } else if constexpr (std::is_same_v<T, Secret>) {
    obj[k] = v.reveal();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v && ifEmpty == IfEmpty::Omit) return;
    obj[k] = v;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    obj[k] = v;
  } else if constexpr (std::is_enum_v<T>) {
    obj[k] = std::string(wordText(v));
  } else if constexpr (IsVector<T>::value) {
    if (v.empty() && ifEmpty == IfEmpty::Omit) return;
    if (v.empty() && ifEmpty == IfEmpty::Null) {
      obj[k] = nullptr;
      return;
    }
    OJson list = OJson::array();
    for (const auto& item : v) list.push_back(encodeRecord(item));
    obj[k] = std::move(list);
  } else if constexpr (IsUnique<T>::value) {
    if (!v) {
      if (ifEmpty == IfEmpty::Null) obj[k] = nullptr;
      return;
    }
    obj[k] = encodeRecord(*v);
  } else {
    static_assert(kAlwaysFalse<T>, "no JSON form for this field type");
  }
}

template <class Rec, class T>
void get(FieldReader& r, const Field<Rec, T>& f, T& out, const std::string& context) {
  if constexpr (std::is_same_v<T, std::string>) {
    r.text(f.key, out);
  } else if constexpr (std::is_same_v<T, Secret>) {
    std::string text(out.view());
    r.text(f.key, text);
    out = std::move(text);
  } else if constexpr (std::is_same_v<T, bool>) {
    r.boolean(f.key, out);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    r.integer(f.key, out);
  } else if constexpr (IsVector<T>::value) {
    // Absent or null is an empty list; anything but a list is an error.
    const OJson* list = r.raw(f.key);
    if (!list) return;
    if (!list->is_array()) {
      r.fail("\"" + std::string(f.key) + "\" is not a list");
      return;
    }
    for (size_t i = 0; i < list->size(); ++i) {
      typename T::value_type item;
      std::string itemContext = context + " " + std::string(f.item) + " " + std::to_string(i + 1);
      FieldReader ir((*list)[i], itemContext);
      decodeRecord(ir, item, itemContext);
      if (ir.error()) r.fail(ir.error().message());
      out.push_back(std::move(item));
    }
  } else if constexpr (IsUnique<T>::value) {
    const OJson* value = r.raw(f.key);
    if (!value) return;
    auto nested = std::make_unique<typename T::element_type>();
    std::string nestedContext = context + " " + std::string(f.key);
    FieldReader nr(*value, nestedContext);
    decodeRecord(nr, *nested, nestedContext);
    if (nr.error()) r.fail(nr.error().message());
    out = std::move(nested);
  } else {
    static_assert(kAlwaysFalse<T>, "no JSON decoding for this field type");
  }
}

}  // namespace fields_detail

template <class Rec>
OJson encodeRecord(const Rec& rec) {
  OJson obj = OJson::object();
  forEachField<Rec>([&](const auto& f) { fields_detail::put(obj, f.key, rec.*(f.member), f.ifEmpty); });
  return obj;
}

template <class Rec>
void decodeRecord(FieldReader& r, Rec& rec, const std::string& context) {
  forEachField<Rec>([&](const auto& f) { fields_detail::get(r, f, rec.*(f.member), context); });
}

}  // namespace tavrin
