// Two test tables shaped like the kill-chain ones: every fixed type the
// wrapper writes, tagged text and binary, a primary index, an
// autoincrement column and secondary indexes of each key form.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "tool/esent/schema.h"

struct event_row {
  std::int32_t id = 0;  // autoincrement
  std::uint64_t upid = 0;
  std::uint64_t timestamp = 0;
  bool flag = false;
  std::uint8_t level = 0;
  std::int16_t kind = 0;
  std::string name;
  std::vector<std::uint8_t> blob;

  static constexpr JetBlue::ColumnDef kColumns[] = {
      {"id", JET_coltypLong, JET_bitColumnAutoincrement},
      {"upid", JET_coltypCurrency, JET_bitColumnNotNULL},
      {"timestamp", JET_coltypCurrency, 0},
      {"flag", JET_coltypBit, 0},
      {"level", JET_coltypUnsignedByte, 0},
      {"kind", JET_coltypShort, 0},
      {"name", JET_coltypLongText, JET_bitColumnTagged},
      {"blob", JET_coltypLongBinary, JET_bitColumnTagged},
  };
  // The primary index on upid sets the order of SelectAll and refuses a second row with the same
  // upid.
  static constexpr JetBlue::IndexDef kIndexes[] = {
      {"upid_idx", JET_bitIndexPrimary, JetBlue::Key("+upid")},
      {"timestamp_idx", 0, JetBlue::Key("+timestamp")},
      {"name_idx", 0, JetBlue::Key("+name")},
  };
  // References in the order of kColumns, because WriteRow pairs field and column by position. The
  // static_assert in OpenTable compares only the counts: swapping two entries here would write
  // values into the wrong columns.
  auto Fields() { return std::tie(id, upid, timestamp, flag, level, kind, name, blob); }
  // Compares id too, so expected rows need the number the engine gave them.
  bool operator==(const event_row&) const = default;
};

struct threat_row {
  std::string threat_id;
  std::vector<std::uint8_t> content_md5;
  std::uint64_t timestamp = 0;
  std::uint32_t status = 0;

  static constexpr JetBlue::ColumnDef kColumns[] = {
      {"threat_id", JET_coltypLongText, JET_bitColumnTagged},
      {"content_md5", JET_coltypLongBinary, JET_bitColumnTagged},
      {"timestamp", JET_coltypCurrency, 0},
      {"status", JET_coltypLong, 0},
  };
  // No index is primary, so SelectAll walks this table in insertion order. The second key has two
  // segments parted by a zero byte: content_md5 ascending, then timestamp descending.
  static constexpr JetBlue::IndexDef kIndexes[] = {
      {"threat_id_idx", 0, JetBlue::Key("+threat_id")},
      {"content_md5_idx", 0, JetBlue::Key("+content_md5\0-timestamp")},
  };
  auto Fields() { return std::tie(threat_id, content_md5, timestamp, status); }
  bool operator==(const threat_row&) const = default;
};
