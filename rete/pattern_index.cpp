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

// ASCII in line, as platform::ToUpper folds it; the rest goes to it.
inline wchar_t upper(wchar_t c) {
  if (const auto u = static_cast<std::uint32_t>(c); u < 0x80) return u - L'a' < 26 ? c - 32 : c;
  return platform::ToUpper(c);
}

inline wchar_t folded(fold how, wchar_t c) {
  switch (how) {
    case fold::none:
      return c;
    case fold::upper:
      return upper(c);
    case fold::path:
      return c == L'/' ? L'\\' : c;
    case fold::path_upper:
      return c == L'/' ? L'\\' : upper(c);
  }
  return c;
}

// The place of three folded characters in a text's set of pieces: one
// multiplication, as a text's every character costs one.
constexpr std::size_t kPieceBits = 2048;
inline std::uint16_t piece(wchar_t a, wchar_t b, wchar_t c) {
  const std::uint32_t x = (static_cast<std::uint32_t>(a) << 16) ^
                          (static_cast<std::uint32_t>(b) << 8) ^ static_cast<std::uint32_t>(c);
  return static_cast<std::uint16_t>((x * 0x9E3779B1u) >> 21);
}

// Texts up to this long keep their pieces in `kShortTextBits` (an eighth of
// them set at most), longer ones in `kPieceBits`.
constexpr std::size_t kShortText = 64;
constexpr std::size_t kShortTextBits = 512;

// Inner runs shorter than this are not worth filing.
constexpr std::size_t kShortestInnerRun = 3;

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
    // The longest run of literal characters anywhere in the pattern.
    std::size_t run_at = 0;
    std::size_t run = 0;
    for (std::size_t k = 0; k < text.size();) {
      if (is_wild(text[k])) {
        ++k;
        continue;
      }
      std::size_t end = k;
      while (end < text.size() && !is_wild(text[end])) ++end;
      if (end - k > run) {
        run_at = k;
        run = end - k;
      }
      k = end;
    }
    if (prefix == 0 && suffix == 0 && run < kShortestInnerRun) {
      index->unfiled_.push_back(i);
      continue;
    }
    auto& groups = index->groups_;
    const std::wstring attribute = by_attribute ? predicate->text() : std::wstring();
    auto g = std::find_if(groups.begin(), groups.end(), [&](const group& x) {
      return x.position == test->position() && x.how == how && x.by_attribute == by_attribute &&
             x.attribute == attribute;
    });
    if (g == groups.end()) {
      g = groups.insert(groups.end(),
                        group{test->position(), how, by_attribute, attribute, {}, {}, {}, {}});
    }
    if (prefix == 0 && suffix == 0) {
      // Every match holds the run, folded, at some place of the text: the
      // first piece, the last, and two between them when it has more.
      group::inner filed{i, 0, {}};
      const std::size_t last = run - kShortestInnerRun;
      for (std::size_t n = 0; n < filed.pieces.size(); ++n) {
        const std::size_t at = run_at + (last * n) / (filed.pieces.size() - 1);
        const std::uint16_t p =
            piece(folded(how, text[at]), folded(how, text[at + 1]), folded(how, text[at + 2]));
        if (std::find(filed.pieces.begin(), filed.pieces.begin() + filed.count, p) ==
            filed.pieces.begin() + filed.count) {
          filed.pieces[filed.count++] = p;
        }
      }
      g->inners.push_back(filed);
      g->members.push_back(i);
      ++index->inner_tests_;
      any = true;
      continue;
    }
    const bool by_suffix = suffix > prefix;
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
    // A text shorter than a piece holds no run worth filing.
    if (grp.inners.empty() || text->size() < kShortestInnerRun) continue;
    const wchar_t* const chars = text->data();
    const std::size_t size = text->size();
    const fold how = grp.how;
    // A short text's few pieces fill a smaller set as sparsely, which costs
    // less to clear.
    const std::size_t bits = size <= kShortText ? kShortTextBits : kPieceBits;
    std::array<std::uint64_t, kPieceBits / 64> pieces;
    std::fill_n(pieces.begin(), bits / 64, std::uint64_t{0});
    const std::uint32_t mask = static_cast<std::uint32_t>(bits - 1);
    wchar_t a = folded(how, chars[0]);
    wchar_t b = folded(how, chars[1]);
    for (std::size_t k = 2; k < size; ++k) {
      const wchar_t c = folded(how, chars[k]);
      const std::uint32_t p = piece(a, b, c) & mask;
      pieces[p >> 6] |= std::uint64_t{1} << (p & 63);
      a = b;
      b = c;
    }
    for (const group::inner& filed : grp.inners) {
      bool all = true;
      for (std::size_t n = 0; n < filed.count && all; ++n) {
        const std::uint32_t p = filed.pieces[n] & mask;
        all = (pieces[p >> 6] >> (p & 63)) & 1;
      }
      if (all) out.push_back(filed.successor);
    }
  }
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
}

}  // namespace rete
