// Decoding JSON text and files into structs: keys match ignoring letter case, unknown keys are
// ignored, a wrong type is an error naming the field.
#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "com/util/error.h"
#include "com/util/file.h"

namespace com::util {

// Finds the member of a JSON object whose key equals `key` ignoring letter case; an exact match
// wins over a case-folded one. nullptr when absent or when `obj` is not an object.
const nlohmann::json* FindKeyFold(const nlohmann::json& obj, std::string_view key);

// Fills `v` from the JSON text `text`. `v`'s type provides, found by argument-dependent lookup,
// `void DecodeJson(const nlohmann::json&, T&)` which matches keys with FindKeyFold, ignores unknown
// keys and throws std::exception with a clear message on a wrong type (DecodeField below does all
// three for one field). Returns the parse or decode error.
template <class T>
Err ParseJson(T& v, std::string_view text) {
  try {
    auto doc = nlohmann::json::parse(text);
    DecodeJson(doc, v);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// Fills `v` from the JSON file `fileName`, as ParseJson does. Returns the read or decode error.
template <class T>
Err ReadJson(T& v, const std::string& fileName) {
  std::string err;
  auto text = ReadFile(fileName, &err);
  if (!text) return err;
  return ParseJson(v, *text);
}

// Sets `out` from the member `key` of the JSON object `obj` (matched with FindKeyFold), for use
// inside DecodeJson. An absent member or a null value leaves `out` unchanged. Throws
// std::runtime_error naming the key when the value has the wrong type, or when `obj` is neither
// an object nor null.
template <class F>
void DecodeField(const nlohmann::json& obj, std::string_view key, F& out) {
  if (obj.is_null()) return;
  if (!obj.is_object()) {
    throw std::runtime_error("json: cannot decode " + std::string(obj.type_name()) + " into an object");
  }
  const nlohmann::json* value = FindKeyFold(obj, key);
  if (value == nullptr || value->is_null()) return;
  try {
    value->get_to(out);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error("json: field " + std::string(key) + ": " + e.what());
  }
}

}  // namespace com::util
