#pragma once

// JSON as every program of the agent writes and reads it.
//
// Writing: compact, members in record order, empty optional members left out, "<" ">" "&"
// U+2028 U+2029 escaped, each byte of invalid UTF-8 written as \ufffd, maps in key order.
// Reading: member names matched without regard to letter case, unknown members ignored, null
// leaves a field at its zero value, and a value of the wrong type is an error (a string for an
// integer, a fraction, or a number out of range).
//
// A record declares its members once, next to its definition, with a function found by
// argument-dependent lookup:
//
//   struct Request { std::string Cmd; std::int64_t Cols = 0; };
//   constexpr auto JsonMembers(const Request*) {
//     return std::tuple{json::Always("cmd", &Request::Cmd), json::OmitEmpty("cols",
//     &Request::Cols)};
//   }

#include <boost/json/value.hpp>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "agent/base/ascii.h"
#include "agent/base/error.h"

namespace kelto::json {

enum class Omit { kNever, kIfEmpty };

template <class Record, class Field>
struct Member {
  std::string_view name;
  Field Record::*field;
  Omit omit;
};

template <class Record, class Field>
constexpr Member<Record, Field> Always(std::string_view name, Field Record::*field) {
  return {name, field, Omit::kNever};
}

template <class Record, class Field>
constexpr Member<Record, Field> OmitEmpty(std::string_view name, Field Record::*field) {
  return {name, field, Omit::kIfEmpty};
}

template <class T>
concept Record = requires {
  JsonMembers(static_cast<const T*>(nullptr));
};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

// ---- Writing ----

// Appends `text` as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view text);
void AppendValue(std::string& out, const boost::json::value& value);

inline void Append(std::string& out, std::string_view text) { AppendString(out, text); }
// Without it a string literal would take the bool overload (pointer to bool conversion).
inline void Append(std::string& out, const char* text) { AppendString(out, text); }
inline void Append(std::string& out, const std::string& text) { AppendString(out, text); }
inline void Append(std::string& out, bool flag) { out += flag ? "true" : "false"; }
inline void Append(std::string& out, const boost::json::value& value) { AppendValue(out, value); }
template <Integer T>
void Append(std::string& out, T number) {
  out += std::to_string(number);
}
template <Record T>
void Append(std::string& out, const T& record);
template <class T>
void Append(std::string& out, const std::vector<T>& items);
template <class T>
void Append(std::string& out, const std::map<std::string, T>& items);

template <class T>
bool IsEmpty(const T& value) {
  if constexpr (std::same_as<T, bool>) {
    return !value;
  } else if constexpr (Integer<T>) {
    return value == 0;
  } else if constexpr (Record<T>) {
    return false;
  } else {
    return value.empty();
  }
}

template <Record T>
void Append(std::string& out, const T& record) {
  out += '{';
  bool first = true;
  std::apply(
      [&](const auto&... members) {
        (
            [&](const auto& member) {
              const auto& field = record.*(member.field);
              if (member.omit == Omit::kIfEmpty && IsEmpty(field)) return;
              if (!first) out += ',';
              first = false;
              AppendString(out, member.name);
              out += ':';
              Append(out, field);
            }(members),
            ...);
      },
      JsonMembers(static_cast<const T*>(nullptr)));
  out += '}';
}

template <class T>
void Append(std::string& out, const std::vector<T>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    Append(out, items[i]);
  }
  out += ']';
}

template <class T>
void Append(std::string& out, const std::map<std::string, T>& items) {
  out += '{';
  bool first = true;
  for (const auto& [key, item] : items) {
    if (!first) out += ',';
    first = false;
    AppendString(out, key);
    out += ':';
    Append(out, item);
  }
  out += '}';
}

template <class T>
std::string Marshal(const T& value) {
  std::string out;
  Append(out, value);
  return out;
}

// The form of IPC messages and HTTP answers: the value and one line feed.
template <class T>
std::string MarshalLine(const T& value) {
  std::string out = Marshal(value);
  out += '\n';
  return out;
}

// ---- Reading ----

// Causes carry no "json: " prefix; Unmarshal and Decode add it once at the top.
Status DecodeInto(const boost::json::value& value, std::string& out);
Status DecodeInto(const boost::json::value& value, bool& out);
Status DecodeInto(const boost::json::value& value, std::int64_t& out);
Status DecodeInto(const boost::json::value& value, boost::json::value& out);
template <Record T>
Status DecodeInto(const boost::json::value& value, T& out);
template <class T>
Status DecodeInto(const boost::json::value& value, std::vector<T>& out);
template <class T>
Status DecodeInto(const boost::json::value& value, std::map<std::string, T>& out);

Error TypeMismatch(const boost::json::value& value, std::string_view wanted);

template <Record T>
Status DecodeInto(const boost::json::value& value, T& out) {
  if (value.is_null()) return {};
  if (!value.is_object()) return Fail(TypeMismatch(value, "object"));
  Status status;
  for (const auto& [key, item] : value.get_object()) {
    std::apply(
        [&](const auto&... members) {
          bool matched = false;
          (
              [&](const auto& member) {
                // Member names match keys without regard to ASCII letter case.
                if (matched || !status || !ascii::EqualFold(member.name, key)) return;
                matched = true;
                if (item.is_null()) return;
                if (Status s = DecodeInto(item, out.*(member.field)); !s) {
                  status = Fail(fmt::format("member \"{}\"", member.name), s.error());
                }
              }(members),
              ...);
        },
        JsonMembers(static_cast<const T*>(nullptr)));
    if (!status) return status;
  }
  return {};
}

template <class T>
Status DecodeInto(const boost::json::value& value, std::vector<T>& out) {
  if (value.is_null()) return {};
  if (!value.is_array()) return Fail(TypeMismatch(value, "array"));
  out.clear();
  for (const auto& item : value.get_array()) {
    T decoded{};
    if (Status s = DecodeInto(item, decoded); !s) return s;
    out.push_back(std::move(decoded));
  }
  return {};
}

template <class T>
Status DecodeInto(const boost::json::value& value, std::map<std::string, T>& out) {
  if (value.is_null()) return {};
  if (!value.is_object()) return Fail(TypeMismatch(value, "object"));
  for (const auto& [key, item] : value.get_object()) {
    T decoded{};
    if (Status s = DecodeInto(item, decoded); !s) return s;
    out[std::string(key)] = std::move(decoded);
  }
  return {};
}

// Parses a text that holds exactly one JSON value (white space around it allowed).
Result<boost::json::value> Parse(std::string_view text);

template <class T>
Status Decode(const boost::json::value& value, T& out) {
  if (Status s = DecodeInto(value, out); !s) return Fail("json", s.error());
  return {};
}

template <class T>
Result<T> Unmarshal(std::string_view text) {
  auto value = Parse(text);
  if (!value) return std::unexpected(value.error());
  T out{};
  if (Status s = Decode(*value, out); !s) return std::unexpected(s.error());
  return out;
}

// Reads one JSON value from a byte stream that may carry more after it. Feed it what arrives;
// it reports how much of each chunk belonged to the value, so the caller knows where the
// bytes beyond the value begin.
class StreamReader {
 public:
  StreamReader();
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Returns how many bytes of `chunk` were part of the value. Once the value is complete or
  // an error occurred, nothing more is consumed.
  std::size_t Feed(std::string_view chunk);
  // The stream ended: completes a value that only the end can finish (a bare number).
  void Finish();

  bool done() const;
  const std::optional<Error>& error() const { return error_; }
  boost::json::value Release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::optional<Error> error_;
};

}  // namespace kelto::json
