// Spirit Qi costs seconds per translation unit: it stays in this file alone.
#include "tool/system_audit/ioc/range.h"

#include <boost/spirit/include/qi_action.hpp>
#include <boost/spirit/include/qi_alternative.hpp>
#include <boost/spirit/include/qi_char.hpp>
#include <boost/spirit/include/qi_grammar.hpp>
#include <boost/spirit/include/qi_lit.hpp>
#include <boost/spirit/include/qi_parse.hpp>
#include <boost/spirit/include/qi_raw.hpp>
#include <boost/spirit/include/qi_repeat.hpp>
#include <boost/spirit/include/qi_rule.hpp>
#include <boost/spirit/include/qi_sequence.hpp>

#include "tool/system_audit/logger.h"

namespace system_audit::ioc {

namespace {

namespace qi = boost::spirit::qi;
namespace ascii = boost::spirit::ascii;
using iterator = std::wstring::const_iterator;

// ASCII white space may stand before every character, also inside a date-time;
// each date-time is taken as the stretch from its first character to its last.
struct range_grammar : qi::grammar<iterator, ascii::space_type> {
  range_grammar() : range_grammar::base_type(range) {
    date_time = qi::raw[qi::repeat(4)[ascii::digit] >> L'-' >> qi::repeat(2)[ascii::digit] >>
                        L'-' >> qi::repeat(2)[ascii::digit] >> qi::standard_wide::char_(L"Tt") >>
                        qi::repeat(2)[ascii::digit] >> L':' >> qi::repeat(2)[ascii::digit] >>
                        L':' >> qi::repeat(2)[ascii::digit] >> qi::standard_wide::char_(L"Zz")];
    range = qi::lit(L'[') >> date_time[([this](const boost::iterator_range<iterator>& r) {
              from.assign(r.begin(), r.end());
            })] >>
            (qi::lit(L"TO") | qi::lit(L"to")) >>
            date_time[([this](const boost::iterator_range<iterator>& r) {
              to.assign(r.begin(), r.end());
            })] >>
            qi::lit(L']');
  }

  qi::rule<iterator, boost::iterator_range<iterator>(), ascii::space_type> date_time;
  qi::rule<iterator, ascii::space_type> range;
  std::wstring from;
  std::wstring to;
};

}  // namespace

bool parse_range(const std::wstring& content, std::pair<std::wstring, std::wstring>& range) {
  try {
    range_grammar grammar;
    iterator first = content.begin();
    if (qi::phrase_parse(first, content.end(), grammar, ascii::space)) {
      range = {grammar.from, grammar.to};
      return true;
    }
    if (log_enabled(300)) {
      logger().stream(300) << "the data='" << content
                           << "' is not a range: stop=" << std::wstring(first, content.end());
    }
  } catch (const std::exception&) {
    logger().stream(200) << "unable to parse range: '" << content << "'";
  }
  return false;
}

}  // namespace system_audit::ioc
