#include "component/ozu/serialization.h"

namespace ozu {

const SerFieldDescriptor SerUInt64Value::kFields[] = {
    {ser::kUInt64, "value", ser::kPlain, 0, sizeof(std::uint64_t), 0, 0, nullptr, nullptr, 0},
    {0, nullptr, ser::kEndOfTable, 0, 0, 0, 0, nullptr, nullptr, 0},
};

}  // namespace ozu
