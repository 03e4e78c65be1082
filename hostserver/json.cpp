/*
 * Turns a JSON text into a tree of Value nodes by recursive descent over a single cursor. Parse
 * clears the result and hands it to a short-lived Parser, whose Whole reads one value and then
 * insists that only whitespace follows. ParseValue picks a reader by the first character, and
 * arrays and objects call back into it for their contents. A failure sets one message and returns
 * false up through the callers, leaving the cursor where reading stopped so that the line can be
 * worked out.
 */
#include "hostserver/json.h"

#include <cstdlib>

namespace qojson {

// Scans in document order, so the first of two equal keys wins. The pointer goes into `o` and is
// good only while that vector is unchanged.
const Value* Value::Find(const std::string& key) const {
  for (const auto& [k, v] : o)
    if (k == key) return &v;
  return nullptr;
}

namespace {

class Parser {
 public:
  explicit Parser(const std::string& t) : t_(t) {}

  // `error` is written only on failure.
  bool Whole(Value& v, std::string& error) {
    bool ok = ParseValue(v, 0);
    if (ok) {
      Skip();
      if (p_ != t_.size()) ok = Fail("text after the end of the document");
    }
    if (!ok) error = "line " + std::to_string(Line()) + ": " + error_;
    return ok;
  }

 private:
  bool Fail(const std::string& what) {
    if (error_.empty()) error_ = what;
    return false;
  }
  // Counts the newlines before the cursor, from 1: with two of them behind it, the answer is 3.
  size_t Line() const {
    size_t n = 1;
    for (size_t i = 0; i < p_ && i < t_.size(); ++i) n += t_[i] == '\n';
    return n;
  }
  void Skip() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
  }
  bool Literal(const char* word) {
    size_t n = std::char_traits<char>::length(word);
    // compare() cuts the range at the end of the text, so a shortened "tru" is a mismatch and not
    // an overrun.
    if (t_.compare(p_, n, word) != 0) return Fail("unknown word");
    p_ += n;
    return true;
  }
  bool ParseValue(Value& v, int depth) {
    // Bounds the recursion, and so the stack: the outermost value is depth 0, and depth 64 is
    // still read.
    if (depth > 64) return Fail("nested too deeply");
    Skip();
    if (p_ >= t_.size()) return Fail("unexpected end of the document");
    char c = t_[p_];
    if (c == '{') return ParseObject(v, depth);
    if (c == '[') return ParseArray(v, depth);
    if (c == '"') {
      v.type = Value::String;
      return ParseString(v.s);
    }
    if (c == 't') {
      v.type = Value::Bool;
      v.b = true;
      return Literal("true");
    }
    if (c == 'f') {
      v.type = Value::Bool;
      // `b` keeps its default false, which relies on `v` being a fresh Value.
      return Literal("false");
    }
    if (c == 'n') {
      v.type = Value::Null;
      return Literal("null");
    }
    if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(v);
    return Fail(std::string("unexpected character '") + c + "'");
  }
  bool ParseNumber(Value& v) {
    size_t start = p_;
    if (t_[p_] == '-') ++p_;
    while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    if (p_ < t_.size() && (t_[p_] == '.' || t_[p_] == 'e' || t_[p_] == 'E'))
      return Fail("only whole numbers are used here");
    std::string digits = t_.substr(start, p_ - start);
    if (digits.empty() || digits == "-" || digits.size() > 19) return Fail("bad number");
    v.type = Value::Number;
    v.n = std::strtoll(digits.c_str(), nullptr, 10);
    return true;
  }
  // Four hex digits give at most 0xFFFF, so three bytes suffice. For example, 0xE9 becomes 0xC3
  // 0xA9.
  static void Utf8(uint32_t cp, std::string& out) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  bool ParseString(std::string& out) {
    ++p_;  // the opening quote
    out.clear();
    while (p_ < t_.size()) {
      char c = t_[p_++];
      if (c == '"') return true;
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
      // text would be refused.
      if (uint8_t(c) < 0x20) return Fail("control character in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p_ >= t_.size()) break;
      char e = t_[p_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          // One check covers the four reads below.
          if (p_ + 4 > t_.size()) return Fail("short \\u escape");
          uint32_t cp = 0;
          for (int i = 0; i < 4; ++i) {
            char h = t_[p_++];
            cp <<= 4;
            if (h >= '0' && h <= '9') cp |= uint32_t(h - '0');
            else if (h >= 'a' && h <= 'f') cp |= uint32_t(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') cp |= uint32_t(h - 'A' + 10);
            else return Fail("bad \\u escape");
          }
          Utf8(cp, out);
          break;
        }
        default:
          return Fail("unknown escape in a string");
      }
    }
    return Fail("string without its closing quote");
  }
  bool ParseArray(Value& v, int depth) {
    v.type = Value::Array;
    ++p_;
    Skip();
    if (p_ < t_.size() && t_[p_] == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      Value e;
      // A value must follow a comma, so "[1,]" fails here on the ']'.
      if (!ParseValue(e, depth + 1)) return false;
      v.a.push_back(std::move(e));
      Skip();
      if (p_ >= t_.size()) return Fail("array without its closing ']'");
      if (t_[p_] == ',') {
        ++p_;
        continue;
      }
      if (t_[p_] == ']') {
        ++p_;
        return true;
      }
      return Fail("',' or ']' expected");
    }
  }
  bool ParseObject(Value& v, int depth) {
    v.type = Value::Object;
    ++p_;
    Skip();
    if (p_ < t_.size() && t_[p_] == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      Skip();
      if (p_ >= t_.size() || t_[p_] != '"') return Fail("a member name in quotes expected");
      std::string key;
      if (!ParseString(key)) return false;
      Skip();
      if (p_ >= t_.size() || t_[p_] != ':') return Fail("':' expected");
      ++p_;
      Value e;
      if (!ParseValue(e, depth + 1)) return false;
      // Repeated keys are kept as separate members.
      v.o.push_back(Member{std::move(key), std::move(e)});
      Skip();
      if (p_ >= t_.size()) return Fail("object without its closing '}'");
      if (t_[p_] == ',') {
        ++p_;
        continue;
      }
      if (t_[p_] == '}') {
        ++p_;
        return true;
      }
      return Fail("',' or '}' expected");
    }
  }

  // A reference: the text must outlive the parser.
  const std::string& t_;
  size_t p_ = 0;
  std::string error_;
};

}  // namespace

bool Parse(const std::string& text, Value& out, std::string& error) {
  // Drops earlier contents; after a failure `out` may hold the part read so far.
  out = Value{};
  return Parser(text).Whole(out, error);
}

}  // namespace qojson
