#include "rete/pattern_index.h"

#include <algorithm>
#include <string_view>
#include <typeinfo>

#include "component/predicates/predicates.h"
#include "platform/base/text.h"
#include "rete/nodes.h"

namespace rete {

namespace {

using fold = pattern_index::fold;

// The character rule of each shared wildcard predicate, and whether it reads
// an item through its key's attribute (the indicator predicate) or by its
// display name (the filters' one); false for any other predicate (a subclass
// may compare otherwise, so the class must match exactly).
bool wildcard_fold(const equality& predicate, fold& how, bool& by_attribute) {
  const std::type_info& type = typeid(predicate);
  const bool case_sensitive = predicate.flag();
  by_attribute = type == typeid(system_audit::ioc::builtin::matches);
  if (by_attribute || type == typeid(VELTA::BL::Filter::WildcardMatch)) {
    how = case_sensitive ? fold::none : fold::upper;
    return true;
  }
  if (type == typeid(VELTA::BL::Filter::PathWildcardMatch)) {
    how = case_sensitive ? fold::path : fold::path_upper;
    return true;
  }
  return false;
}

inline wchar_t folded(fold how, wchar_t c) {
  switch (how) {
    case fold::none:
      return c;
    case fold::upper:
      return platform::ToUpper(c);
    case fold::path:
      return c == L'/' ? L'\\' : c;
    case fold::path_upper:
      return c == L'/' ? L'\\' : platform::ToUpper(c);
  }
  return c;
}

constexpr std::uint32_t kBasis = 0x811C9DC5u;

inline std::uint32_t step(std::uint32_t h, wchar_t c) {
  return (h ^ static_cast<std::uint32_t>(c)) * 16777619u;
}

std::uint64_t bucket_key(std::size_t group, bool suffix, std::size_t length, std::uint32_t hash) {
  return std::uint64_t{hash} | (std::uint64_t{length & 0xFFFFF} << 32) |
         (std::uint64_t{group & 0x3FF} << 52) | (std::uint64_t{suffix} << 63);
}

bool is_wild(wchar_t c) {
  return c == L'*' || c == L'?';
}

void insert_length(std::vector<std::uint32_t>& lengths, std::uint32_t length) {
  const auto it = std::lower_bound(lengths.begin(), lengths.end(), length);
  if (it == lengths.end() || *it != length) lengths.insert(it, length);
}

}  // namespace

std::unique_ptr<pattern_index> pattern_index::build(
    const std::vector<std::shared_ptr<node>>& successors) {
  auto index = std::make_unique<pattern_index>();
  bool any = false;
  for (std::uint32_t i = 0; i < successors.size(); ++i) {
    const auto* test = dynamic_cast<const constant_test_node*>(successors[i].get());
    fold how = fold::none;
    bool by_attribute = false;
    const auto* pattern = test ? std::get_if<std::wstring>(&test->test().get_value()) : nullptr;
    const auto& predicate = test ? test->test().predicate() : nullptr;
    if (!pattern || !predicate || !wildcard_fold(*predicate, how, by_attribute)) {
      index->unfiled_.push_back(i);
      continue;
    }
    // Matching the pattern means matching its leading literal run at the
    // start of the text and its trailing one at the end: file it under the
    // longer of the two.
    const std::wstring_view text(*pattern);
    std::size_t prefix = 0;
    while (prefix < text.size() && !is_wild(text[prefix])) ++prefix;
    std::size_t suffix = 0;
    while (suffix < text.size() && !is_wild(text[text.size() - 1 - suffix])) ++suffix;
    if (prefix == 0 && suffix == 0) {
      index->unfiled_.push_back(i);
      continue;
    }
    const bool by_suffix = suffix > prefix;
    auto& groups = index->groups_;
    const std::wstring attribute = by_attribute ? predicate->text() : std::wstring();
    auto g = std::find_if(groups.begin(), groups.end(), [&](const group& x) {
      return x.position == test->position() && x.how == how && x.by_attribute == by_attribute &&
             x.attribute == attribute;
    });
    if (g == groups.end()) {
      g = groups.insert(groups.end(),
                        group{test->position(), how, by_attribute, attribute, {}, {}, {}});
    }
    std::uint32_t h = kBasis;
    const std::size_t length = by_suffix ? suffix : prefix;
    for (std::size_t k = 0; k < length; ++k) {
      h = step(h, folded(how, by_suffix ? text[text.size() - 1 - k] : text[k]));
    }
    insert_length(by_suffix ? g->suffix_lengths : g->prefix_lengths,
                  static_cast<std::uint32_t>(length));
    g->members.push_back(i);
    index->buckets_[bucket_key(static_cast<std::size_t>(g - groups.begin()), by_suffix, length, h)]
        .push_back(i);
    any = true;
  }
  if (!any) return nullptr;
  return index;
}

void pattern_index::candidates(const working_memory_element& fact,
                               std::vector<std::uint32_t>& out) const {
  const std::size_t first = out.size();
  out.insert(out.end(), unfiled_.begin(), unfiled_.end());
  std::wstring name;
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    const group& grp = groups_[g];
    const field& f = fact.at(static_cast<std::size_t>(grp.position));
    if (f.always_true()) {
      out.insert(out.end(), grp.members.begin(), grp.members.end());
      continue;
    }
    // A number never passes a text pattern; an item gives the text its
    // predicates read, and one without the key's attribute passes none.
    const std::wstring* text = std::get_if<std::wstring>(&f.get_value());
    if (!text) {
      const auto* it = std::get_if<item>(&f.get_value());
      if (!it) continue;
      if (grp.by_attribute) {
        if (!it->attribute(grp.attribute, name)) continue;
      } else {
        name = it->name();
      }
      text = &name;
    }
    const auto pick = [&](bool suffix, std::size_t length, std::uint32_t h) {
      const auto found = buckets_.find(bucket_key(g, suffix, length, h));
      if (found != buckets_.end())
        out.insert(out.end(), found->second.begin(), found->second.end());
    };
    std::uint32_t h = kBasis;
    std::size_t done = 0;
    for (const std::uint32_t length : grp.prefix_lengths) {
      if (length > text->size()) break;
      for (; done < length; ++done) h = step(h, folded(grp.how, (*text)[done]));
      pick(false, length, h);
    }
    h = kBasis;
    done = 0;
    for (const std::uint32_t length : grp.suffix_lengths) {
      if (length > text->size()) break;
      for (; done < length; ++done) h = step(h, folded(grp.how, (*text)[text->size() - 1 - done]));
      pick(true, length, h);
    }
  }
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
}

}  // namespace rete
