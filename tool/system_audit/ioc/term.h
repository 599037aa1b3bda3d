// The IOC engine's view of one host object: a term answers document paths
// ("FileItem/FullPath") with typed values and hands out the nested terms that
// hang under it. Every item kind derives from `term`; the stream hunting
// engine carries terms as its scan items and match objects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tool/system_audit/ioc/hunt.h"

namespace system_audit::ioc {

// The six kinds of values, in the order matchers test them by index: port
// numbers, 32-bit numbers, times (seconds since 1970), 64-bit numbers, texts,
// lists of texts.
using term_value = std::variant<std::uint16_t, std::uint32_t, std::int64_t, std::uint64_t,
                                std::wstring, std::vector<std::wstring>>;

enum term_value_index : std::size_t {
  uint16_value = 0,
  uint32_value = 1,
  int64_value = 2,
  uint64_value = 3,
  text_value = 4,
  text_list_value = 5,
};

// The value builders every `attribute` uses.
inline term_value make_uint16_value(std::uint16_t v) {
  return term_value(std::in_place_index<0>, v);
}
inline term_value make_uint32_value(std::uint32_t v) {
  return term_value(std::in_place_index<1>, v);
}
inline term_value make_int64_value(std::int64_t v) {
  return term_value(std::in_place_index<2>, v);
}
inline term_value make_uint64_value(std::uint64_t v) {
  return term_value(std::in_place_index<3>, v);
}
inline term_value make_text_value(std::wstring v) {
  return term_value(std::in_place_index<4>, std::move(v));
}
inline term_value make_text_list_value(std::vector<std::wstring> v) {
  return term_value(std::in_place_index<5>, std::move(v));
}

class term : public scan_item, public match_object {
 public:
  // The document path this term stands at ("RegistryItem",
  // "ProcessItem/SectionList/MemorySection").
  virtual std::wstring name() const = 0;
  // The value at a document path; a path the term does not know raises
  // std::invalid_argument.
  virtual term_value attribute(const std::wstring& path) const = 0;
  // True exactly for the paths `attribute` answers.
  virtual bool exists(const std::wstring& path) const = 0;
  // The document paths of the nested terms this term can produce.
  virtual std::vector<std::wstring> subterm_paths() const { return {}; }
  // The nested terms of the kind `path` names; empty for any other path.
  virtual std::vector<std::shared_ptr<term>> subterms(const std::wstring& path) const {
    (void)path;
    return {};
  }
  ~term() override = default;
};

// Document paths compare as lstrcmpiW compares them.
bool same_path(std::wstring_view a, std::wstring_view b);
// The index of the first of `paths` equal to `path`, or nothing. The tables
// are views, so that an entry of another length is passed over at once.
std::optional<std::size_t> find_path(std::wstring_view path,
                                     std::span<const std::wstring_view> paths);

// The same for a path under `prefix` ("FileItem/PEInfo/Exports") followed by
// one of `suffixes` ("/DllName"): the suffix's index, or nothing.
std::optional<std::size_t> find_path_under(std::wstring_view path, std::wstring_view prefix,
                                           std::span<const std::wstring_view> suffixes);

// The unknown-path errors of `attribute`: "attribute does not exist" (most
// kinds), "attribute does not exist: " and the path (the file term), "IoC:
// Network: term does not exist" (the network term).
[[noreturn]] void throw_unknown_attribute();
[[noreturn]] void throw_unknown_attribute(const std::wstring& path);
[[noreturn]] void throw_unknown_network_term();

// A term's "Username" of a SID text, looked up on the first request and kept:
// "DOMAIN\name", the name alone without a domain, or the SID text itself when
// the look-up fails (logged once as "<owner> unable to get user name: ...").
class cached_user_name {
 public:
  // `owner` is the term kind of the log text ("registry_item", "process_item").
  explicit cached_user_name(const char* owner) : owner_(owner) {}
  const std::wstring& get(const std::wstring& sid) const;
  // The SID type of the look-up (0 before it or after a failure).
  int sid_type(const std::wstring& sid) const;

 private:
  void resolve(const std::wstring& sid) const;

  const char* owner_;
  mutable bool resolved_ = false;
  mutable std::wstring name_;
  mutable int sid_type_ = 0;
};

}  // namespace system_audit::ioc
