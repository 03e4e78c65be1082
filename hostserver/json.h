// A small JSON reader for the seed file: objects, arrays, strings (with
// \uXXXX escapes of the Basic Multilingual Plane), integers, true, false, null.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qojson {

struct Value {
  enum Type { Null, Bool, Number, String, Array, Object } type = Null;
  bool b = false;
  int64_t n = 0;
  std::string s;
  std::vector<Value> a;
  std::vector<std::pair<std::string, Value>> o;

  // The member of an object; null when missing.
  const Value* Find(const std::string& key) const;
};

// Parses a whole text. False with a message naming the line and what was wrong.
bool Parse(const std::string& text, Value& out, std::string& error);

}  // namespace qojson
