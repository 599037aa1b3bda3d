// The object layer's view of a quarantine or backup store: the object rows in
// table "objects" and their attribute rows in "objattrs", keyed by uuid.
#pragma once

#include <tuple>

#include "extlib/cctool/include/cctool/opl/schema.h"
#include "qb/qb_records.h"

namespace qb {

struct schema : cctool::opl::schema<schema> {
  using table_types = std::tuple<object, attributes>;
  static mapping<object> describe(cctool::opl::table_of<object>);
  static mapping<attributes> describe(cctool::opl::table_of<attributes>);
};

}  // namespace qb

namespace cctool::opl {
template <>
struct schema_of<qb::object> {
  using type = qb::schema;
};
template <>
struct schema_of<qb::attributes> {
  using type = qb::schema;
};
}  // namespace cctool::opl
