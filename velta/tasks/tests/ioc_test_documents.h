// Test support of the IOC scan: OpenIOC 1.0 documents written from their
// items, the schema list of a program folder and running-process records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tool/system_audit/ioc/msxml.h"
#include "tool/system_audit/runtime_process_info.h"

namespace VELTA::BL::testing {

inline std::string IocItem(const std::string& id, const std::string& document,
                           const std::string& search, const std::string& condition,
                           const std::string& type, const std::string& content) {
  return "<IndicatorItem id=\"" + id + "\" condition=\"" + condition + "\"><Context document=\"" +
         document + "\" search=\"" + search + "\" type=\"mir\" /><Content type=\"" + type + "\">" +
         content + "</Content></IndicatorItem>";
}

// An OpenIOC 1.0 document whose top indicator joins the items with `op`.
inline std::string IocDocument(const std::string& id, const std::string& items,
                               const std::string& op = "AND") {
  return "<?xml version=\"1.0\" encoding=\"us-ascii\"?>\n<ioc "
         "xmlns=\"http://schemas.mandiant.com/2010/ioc\" id=\"" +
         id + "\" last-modified=\"2013-02-20T19:02:55\"><short_description>" + id +
         "</short_description><description>test</description><keywords /><authored_by>lab"
         "</authored_by><authored_date>2013-02-20T18:55:20</authored_date><links />"
         "<definition><Indicator operator=\"" +
         op + "\" id=\"i-" + id + "\">" + items + "</Indicator></definition></ioc>\n";
}

// The scanner's schema list for a program folder ending in a backslash.
inline std::vector<system_audit::msxml::schema_location> IocSchemas(const std::wstring& folder) {
  return {{folder + L"openioc\\1.0\\ioc-TR.xsd", L"http://schemas.mandiant.com/2010/ioc/TR/"},
          {folder + L"openioc\\1.0\\ioc.xsd", L"http://schemas.mandiant.com/2010/ioc"},
          {folder + L"openioc\\1.1\\ioc.xsd", L"http://openioc.org/schemas/OpenIOC_1.1"},
          {folder + L"hunt.xsd", L"urn:velta:schemas:hunt:1.0"}};
}

// A running process of the image, its command line the image path.
inline std::shared_ptr<system_audit::runtime_process_info> IocProcess(std::uint32_t pid,
                                                                      const std::wstring& image) {
  return std::make_shared<system_audit::runtime_process_info>(
      pid, 1000 + pid, image, L"", std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{}, image,
      133000000000000000ull, 0, std::vector<std::uint8_t>{}, 0, 1, 0, 2, 0, 4, 4, L"", L"",
      std::vector<std::uint8_t>{}, 0, 0, L"", L"", std::vector<std::uint8_t>{}, L"C:\\");
}

}  // namespace VELTA::BL::testing
