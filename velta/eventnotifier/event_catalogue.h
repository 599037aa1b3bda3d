// The product events as the writers describe them to the event API: one row
// per event of the product manifest (velta/etw/manifests/veltaetw.man) with
// its level, task, keywords and the in-types of its template fields. The
// manifest is the wire contract; a test holds this table against it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/etw/etw.h"

namespace VELTA::BL::product_events {

// The channel keyword every product event carries beside its own keywords.
inline constexpr std::uint64_t kChannelKeyword = 0x8000000000000000ull;
inline constexpr UCHAR kChannel = 16;
inline constexpr UCHAR kVersion = 1;
// The event log reports a product event under this id plus the event id.
inline constexpr DWORD kMessageIdBase = 0xB0010000;

// Template field in-types, one character each: UInt32 'u', UInt64 'q',
// UnicodeString 'w', AnsiString 'a', Binary 'b' (its length is the UInt32
// field before it).
struct EventRow {
  USHORT id;
  UCHAR level;
  USHORT task;
  std::uint64_t keywords;  // without the channel keyword
  std::string_view fields;
};

// In manifest order.
inline constexpr EventRow kEvents[] = {
    {1, 4, 6, 0x1, ""},          {2, 4, 6, 0x1, ""},
    {3, 4, 5, 0x8, "uwq"},       {4, 4, 4, 0x4, "wquwwwuuuuq"},
    {5, 4, 5, 0x8, "uwq"},       {6, 2, 5, 0x8, "uwq"},
    {7, 4, 5, 0x8, "uwq"},       {8, 2, 5, 0x8, "uwq"},
    {9, 4, 1, 0x2, "wqw"},       {10, 1, 2, 0x0, "ww"},
    {11, 4, 3, 0x10, "uwww"},    {12, 2, 3, 0x10, "ww"},
    {13, 4, 3, 0x10, "www"},     {14, 1, 3, 0x30, "wwwububww"},
    {15, 4, 3, 0x30, "www"},     {16, 2, 3, 0x10, "wwww"},
    {17, 4, 3, 0x10, "wwu"},     {18, 4, 3, 0x10, ""},
    {19, 1, 3, 0x30, "wubw"},    {20, 4, 3, 0x30, "w"},
    {21, 2, 3, 0x10, "wuw"},     {22, 2, 3, 0x10, "ww"},
    {24, 2, 3, 0x10, "ww"},      {25, 3, 3, 0x10, "qqqw"},
    {26, 4, 7, 0x40, "wwu"},     {27, 2, 7, 0x40, "wwu"},
    {28, 3, 7, 0x0, "wwu"},      {29, 2, 1, 0x2, "wwquu"},
    {30, 4, 7, 0x0, ""},         {31, 1, 2, 0x0, "wwwwuuqubw"},
    {32, 4, 1, 0x2, "wqw"},      {33, 4, 1, 0x2, "wqw"},
    {34, 2, 1, 0x2, "wwquu"},    {35, 2, 1, 0x2, "wwquu"},
    {36, 1, 1, 0x2, ""},         {37, 4, 1, 0x2, ""},
    {38, 3, 1, 0x2, ""},         {39, 3, 1, 0x2, ""},
    {40, 2, 1, 0x2, "uw"},       {41, 2, 3, 0x10, "ww"},
    {42, 2, 8, 0x80, "uwwwwww"}, {43, 3, 8, 0x80, "uwwwwww"},
    {44, 2, 8, 0x80, "uwwwww"},  {45, 3, 8, 0x80, "uwwwww"},
    {46, 4, 9, 0x4, "w"},        {47, 2, 9, 0x4, "wu"},
    {48, 3, 9, 0x4, "w"},        {49, 4, 9, 0x4, "u"},
    {50, 2, 9, 0x4, "uu"},       {51, 4, 9, 0x4, "uwwwu"},
    {52, 2, 9, 0x4, "wwwu"},     {53, 4, 9, 0x4, "w"},
    {54, 2, 9, 0x4, "wu"},       {65, 4, 11, 0x200, "a"},
    {66, 4, 12, 0x400, "wwwu"},  {67, 4, 12, 0x400, "wwwu"},
    {68, 3, 12, 0x400, "wwwu"},  {69, 2, 12, 0x400, "wwwu"},
    {70, 2, 12, 0x400, "wwwu"},  {71, 3, 12, 0x400, "wwwu"},
    {72, 1, 12, 0x400, "wwwu"},  {73, 4, 12, 0x400, "wwu"},
    {74, 3, 12, 0x400, "wwu"},   {75, 4, 12, 0x400, "wu"},
    {76, 4, 12, 0x400, "wwu"},   {77, 4, 12, 0x400, "wwu"},
    {78, 4, 12, 0x400, "wwu"},   {79, 3, 12, 0x400, "wwu"},
    {80, 4, 12, 0x400, "wwu"},   {81, 3, 12, 0x400, ""},
    {82, 2, 12, 0x400, "wwu"},   {83, 3, 12, 0x400, ""},
    {85, 1, 13, 0x800, "wu"},    {86, 4, 13, 0x800, "wu"},
    {87, 1, 13, 0x800, "wu"},    {88, 1, 13, 0x800, "wu"},
    {89, 3, 8, 0x80, "uwwwwww"}, {90, 3, 9, 0x4, "wu"},
    {91, 3, 9, 0x4, "uu"},       {92, 3, 7, 0x40, "wwu"},
    {93, 3, 1, 0x2, "wwquu"},
};
inline constexpr std::size_t kEventCount = std::size(kEvents);
inline constexpr USHORT kMaxEventId = 93;

// One enable bit per distinct (level, keywords with the channel keyword) pair,
// numbered in the order the pairs first occur in the event list.
struct EnablePair {
  UCHAR level;
  std::uint64_t keywords;
};

namespace detail {
struct PairTable {
  std::array<EnablePair, kEventCount> pairs{};
  std::size_t count = 0;
  std::array<std::int8_t, kMaxEventId + 1> bit_of_event{};  // -1: no such event
};
constexpr PairTable MakePairTable() {
  PairTable t;
  for (auto& b : t.bit_of_event) b = -1;
  for (const auto& e : kEvents) {
    const std::uint64_t keywords = e.keywords | kChannelKeyword;
    std::size_t i = 0;
    while (i < t.count && !(t.pairs[i].level == e.level && t.pairs[i].keywords == keywords)) ++i;
    if (i == t.count) t.pairs[t.count++] = EnablePair{e.level, keywords};
    t.bit_of_event[e.id] = static_cast<std::int8_t>(i);
  }
  return t;
}
inline constexpr PairTable kPairTable = MakePairTable();
}  // namespace detail

inline constexpr std::size_t kEnablePairCount = detail::kPairTable.count;
static_assert(kEnablePairCount == 30, "the catalogue has thirty (level, keyword) pairs");
inline constexpr std::size_t kEnableWordCount = (kEnablePairCount + 31) / 32;

inline constexpr const EnablePair& PairAt(std::size_t bit) {
  return detail::kPairTable.pairs[bit];
}
// The enable bit of an event; -1 for an id the catalogue lacks.
inline constexpr int EnableBitOf(USHORT id) {
  return id <= kMaxEventId ? detail::kPairTable.bit_of_event[id] : -1;
}

// The row of an event id; null when the catalogue lacks it.
const EventRow* FindEvent(USHORT id);

// The same where the id is known when compiled: an id the catalogue lacks
// does not compile.
constexpr const EventRow& RowOf(USHORT id) {
  for (const EventRow& row : kEvents) {
    if (row.id == id) return row;
  }
  throw "event id not in the catalogue";
}

// What the writer passes to the event API: version 1, channel 16, opcode 0,
// the event's keywords with the channel keyword.
constexpr EVENT_DESCRIPTOR DescriptorOf(const EventRow& row) {
  EVENT_DESCRIPTOR d{};
  d.Id = row.id;
  d.Version = kVersion;
  d.Channel = kChannel;
  d.Level = row.level;
  d.Opcode = 0;
  d.Task = row.task;
  d.Keyword = row.keywords | kChannelKeyword;
  return d;
}

// The task's name, which is also the event-log source of its events;
// "<Unknown>" for any other value.
const wchar_t* SourceName(USHORT task);

}  // namespace VELTA::BL::product_events
