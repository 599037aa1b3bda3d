// The one table of a topic's "messages.db": its row, columns and index.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "tool/esent/schema.h"

namespace db {

struct PersistentMessageDto {
  std::int64_t id = 0;
  std::int64_t time = 0;  // whole seconds since 1970-01-01 UTC
  std::int32_t state = 0;
  std::string data;
  std::string serverUuid;  // UTF-16 code units, two bytes each, no terminator

  static constexpr JetBlue::ColumnDef kColumns[] = {
      {"id", JET_coltypCurrency, JET_bitColumnAutoincrement | JET_bitColumnNotNULL},
      {"time", JET_coltypCurrency, 0},
      {"state", JET_coltypLong, 0},
      {"data", JET_coltypLongText, JET_bitColumnTagged},
      {"serverUuid", JET_coltypLongText, JET_bitColumnTagged},
  };
  static constexpr JetBlue::IndexDef kIndexes[] = {
      {"id_idx", JET_bitIndexPrimary, JetBlue::Key("+id")},
  };
  auto Fields() { return std::tie(id, time, state, data, serverUuid); }
};

using MessageSchema = JetBlue::Tables<PersistentMessageDto>;

}  // namespace db
