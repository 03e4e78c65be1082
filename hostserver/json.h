// A small JSON reader for the seed file: objects, arrays, strings (with
// \uXXXX escapes of the Basic Multilingual Plane), integers, true, false, null.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qojson {

struct Member;

struct Value {
  enum Type { Null, Bool, Number, String, Array, Object } type = Null;
  bool b = false;
  int64_t n = 0;
  std::string s;
  std::vector<Value> a;
  // An object's members in their order. (A vector may hold a type declared
  // but not yet defined; a pair may not.)
  std::vector<Member> o;

  // The member of an object; null when missing.
  const Value* Find(const std::string& key) const;
};

struct Member {
  std::string key;
  Value value;
};

// Parses a whole text. False with a message naming the line and what was wrong.
bool Parse(const std::string& text, Value& out, std::string& error);

}  // namespace qojson
