// The JSON documents of the network agent host's control socket: one request
// or answer per line. Every request is outside input, so the reader bounds
// the text, the nesting, the number of values and the length of each string,
// accepts only UTF-8 and never recurses past its depth limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nodrel::host {

class Json {
 public:
  enum class Kind { kNull, kBool, kInteger, kDouble, kString, kArray, kObject };
  using Members = std::vector<std::pair<std::string, Json>>;

  Json() = default;
  static Json Bool(bool value);
  static Json Integer(std::int64_t value);
  static Json Double(double value);
  static Json String(std::string value);
  static Json Array(std::vector<Json> elements = {});
  static Json Object(Members members = {});

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool boolean() const { return integer_ != 0; }
  std::int64_t integer() const { return integer_; }
  // An integer or a double as a double.
  double number() const;
  const std::string& string() const { return string_; }
  const std::vector<Json>& elements() const { return elements_; }
  // Members in the order of the text; names are unique (the reader refuses repeats).
  const Members& members() const { return members_; }

  // The member, or null when absent (objects only).
  const Json* Find(std::string_view name) const;
  // Appends a member or an element.
  Json& Add(std::string name, Json value);
  Json& Push(Json value);

 private:
  Kind kind_ = Kind::kNull;
  std::int64_t integer_ = 0;
  double double_ = 0;
  std::string string_;
  std::vector<Json> elements_;
  Members members_;
};

struct DocumentLimits {
  std::size_t max_text = 8u << 20;
  std::size_t max_depth = 32;
  std::size_t max_values = 200'000;
  std::size_t max_string = 4u << 20;
};

// The document of the text, whole (white space around it only); nullopt and
// the reason in *error when it is not one.
std::optional<Json> ParseDocument(std::string_view text, const DocumentLimits& limits,
                                  std::string* error);

// Compact JSON on one line (strings as UTF-8, control characters escaped).
std::string WriteDocument(const Json& document);

}  // namespace nodrel::host
