// Parses and builds filter texts over a mapping shaped like the store's
// objects table, rendering and binding whatever condition results. Only the
// layer's own errors may come out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>

#include "extlib/cctool/include/cctool/opl/builder.h"
#include "platform/base/text.h"

namespace {
struct row {
  std::wstring uuid, name;
  std::int32_t status = 0, level = 0;
  std::int64_t time = 0;
};
// Gives the parser a fixed set of five field names, with both text and integer columns, so that
// inputs can reach conditions of either type.
struct fuzz_schema : cctool::opl::schema<fuzz_schema> {
  using table_types = std::tuple<row>;
  static mapping<row> describe(cctool::opl::table_of<row>) {
    mapping<row> m("objects");
    m.field(&row::uuid, "uuid", true)
        .field(&row::name, "name")
        .field(&row::status, "status")
        .field(&row::level, "level")
        .field(&row::time, "time");
    return m;
  }
};

// Receives the values a condition binds; adding up the sizes makes use of every name and text
// passed in.
struct sink : cctool::opl::value_link<std::int64_t, std::wstring> {
  void value(const std::string& name, std::int64_t&) override { size += name.size(); }
  void value(const std::string& name, std::wstring& v) override { size += name.size() + v.size(); }
  std::size_t size = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Converted outside the try block, so an exception from the conversion itself ends the run as a
  // finding.
  const std::wstring text =
      platform::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    const auto f = cctool::opl::parse_filter(fuzz_schema::mapping<row>::instance(), text);
    if (f.condition) {
      sink s;
      f.condition->bind(s);
      // A condition that exists must render to some text; the trap turns a violation into a crash
      // the fuzzer records.
      if (f.condition->render().empty()) __builtin_trap();
    }
    // An order is optional, but one that is present must name a field.
    if (f.order && !f.order->field) __builtin_trap();
  } catch (const cctool::Error&) {
  }
  return 0;
}
