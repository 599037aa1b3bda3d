/*
 * Pins down how ParseUrl splits a URL into ranges over the caller's text, which malformed forms it
 * refuses and with what message, and how PathExtension finds a file's extension. Describe flattens
 * the parts into one string, so a table row can state a whole result. The URL is kept in a named
 * string in these tests, because the ranges point into it and would dangle if it were a temporary.
 */
#include <gtest/gtest.h>

#include <string>

#include "component/network/url.h"

namespace {

using ozu::network::ParseUrl;
using ozu::network::PathExtension;
using ozu::network::UrlParts;
using ozu::network::UrlSyntaxError;

// The parts as "scheme|user|password|host|port|path|query|fragment|flags",
// flags being U, P, Q, F for the four empty-part markers.
std::wstring Describe(const UrlParts& p) {
  std::wstring text = p.scheme.str() + L"|" + p.user.str() + L"|" + p.password.str() + L"|" +
                      p.host.str() + L"|" + p.port.str() + L"|" + p.path.str() + L"|" +
                      p.query.str() + L"|" + p.fragment.str() + L"|";
  if (p.emptyUser) text += L"U";
  if (p.emptyPassword) text += L"P";
  if (p.emptyQuery) text += L"Q";
  if (p.emptyFragment) text += L"F";
  return text;
}

struct Case {
  const wchar_t* url;
  const wchar_t* expected;
};

TEST(ParseUrl, SplitsTheParts) {
  // A name before a colon can be a scheme or a host. "host:8080" is host and port, but
  // "host:8080?x" makes host the scheme, and "1abc:def" cannot have a scheme because it starts
  // with a digit. "mailto:" keeps its address in the path, while "user:pw@host" is user
  // information. A leading "URL:" is dropped in either case, and the scheme keeps its own case.
  // The slash before the path is not part of it, and a "?" behind "#" belongs to the fragment.
  const Case cases[] = {
      {L"http://user:pw@www.example.com:8080/dir/file.msi?a=1&b=2#frag",
       L"http|user|pw|www.example.com|8080|dir/file.msi|a=1&b=2|frag|"},
      {L"www.example.com:8080/dir/a.exe", L"|||www.example.com|8080|dir/a.exe|||"},
      {L"http://host:/x", L"http|||host||x|||"},
      {L"urn:isbn:0451450523", L"urn|||||isbn:0451450523|||"},
      {L"1abc:def", L"|||1abc|def||||"},
      {L"[fe80::1]:443/p", L"|||[fe80::1]|443|p|||"},
      {L"http://[::1]x:81/", L"http|||[::1]|81||||"},
      {L"URL:http://h/p", L"http|||h||p|||"},
      {L"url:HTTP://h", L"HTTP|||h|||||"},
      {L"URL:", L"||||||||"},
      {L"", L"||||||||"},
      {L"http://h/p?#", L"http|||h||p|||QF"},
      {L"http://h/p?q#f?x", L"http|||h||p|q|f?x|"},
      {L"http://h/p#f?x", L"http|||h||p||f?x|"},
      {L"http://h?q", L"http|||h|||q||"},
      {L"mailto:someone@example.com?subject=x", L"mailto|||||someone@example.com|subject=x||"},
      {L"MAILTO:a@b", L"MAILTO|||||a@b|||"},
      {L"http://a@b@host/", L"http|b||host|||||"},
      {L"http://user:@host", L"http|user||host|||||P"},
      {L"http://@host", L"http|||host|||||U"},
      {L"host:8080", L"|||host|8080||||"},
      {L"host:8080?x", L"host|||||8080|x||"},
      {L"user:pw@host", L"|user|pw|host|||||"},
      {L"/only/path", L"|||||only/path|||"},
      {L"h", L"|||h|||||"},
      {L"a+b.c-d:x", L"a+b.c-d|||||x|||"},
  };
  for (const auto& c : cases) {
    // A named copy, since the ranges returned by ParseUrl refer to this string and Describe reads
    // them afterwards.
    const std::wstring url = c.url;
    EXPECT_EQ(Describe(ParseUrl(url)), c.expected) << url;
  }
}

TEST(ParseUrl, RangesPointIntoTheCallersText) {
  const std::wstring url = L"http://host:80/path";
  const UrlParts p = ParseUrl(url);
  EXPECT_EQ(p.host.begin, url.begin() + 7);
  EXPECT_EQ(p.path.end, url.end());
  EXPECT_TRUE(p.user.empty());
}

TEST(ParseUrl, RefusesTheMalformedFormsWithTheirTexts) {
  const std::pair<const wchar_t*, const char*> cases[] = {
      {L"http://", "No authority information or path present after URL scheme"},
      {L"user@", "URL string con not contain user information without a host name or address"},
      {L"http://user@/p",
       "URL string con not contain user information without a host name or address"},
      {L":pw@host", "URL string can not contain password without a user name"},
      {L"http://:pw@host", "URL string can not contain password without a user name"},
      {L"[fe80::1:443/p", "Host name is specified the IPv6 address, which is not closed by ']'"},
      {L"host:",
       "If URL without scheme contains a colon after host it must contain a port after colon"},
      {L"host:/p",
       "If URL without scheme contains a colon after host it must contain a port after colon"},
      {L"http://:80/", "URL string can not contain port without a host name or address"},
  };
  for (const auto& [url, text] : cases) {
    const std::wstring u = url;
    try {
      ParseUrl(u);
      // Reached only if ParseUrl returned. It records the failure and lets the loop go on to the
      // remaining rows.
      ADD_FAILURE() << "no exception for " << text;
    } catch (const UrlSyntaxError& e) {
      // The text is compared in full, so a change of wording in the parser has to be repeated
      // here.
      EXPECT_STREQ(e.what(), text);
    }
  }
}

// The proxy texts that WinHTTP and the Internet settings give, and the forms
// at the edges of the grammar: each answers its parts or its error text.
TEST(ParseUrl, ProxyTextsAndEdgeFormsGiveTheirPartsOrTheirError) {
  // Each row sets either parts or error and leaves the other null. With two "@" signs the user
  // information is what stands between them: "a:b@c:d@proxy" gives user c and password d.
  const struct {
    const wchar_t* url;
    const wchar_t* parts;  // null when `error` is thrown
    const char* error;
  } cases[] = {
      {L"proxy:3128", L"|||proxy|3128||||", nullptr},
      {L"http://proxy:3128/", L"http|||proxy|3128||||", nullptr},
      {L"URL:proxy:3128", L"|||proxy|3128||||", nullptr},
      {L"proxy:3128/x", L"|||proxy|3128|x|||", nullptr},
      {L"urn:x", L"urn|||||x|||", nullptr},
      {L"http://[fe80::1]:8080/a?b#c", L"http|||[fe80::1]|8080|a|b|c|", nullptr},
      {L"[fe80::1", nullptr, "Host name is specified the IPv6 address, which is not closed by ']'"},
      {L"http://[fe80::1", nullptr,
       "Host name is specified the IPv6 address, which is not closed by ']'"},
      {L"proxy:", nullptr,
       "If URL without scheme contains a colon after host it must contain a port after colon"},
      {L"http://proxy:/", L"http|||proxy|||||", nullptr},
      {L":3128", nullptr, "URL string can not contain port without a host name or address"},
      {L"user@/", nullptr,
       "URL string con not contain user information without a host name or address"},
      {L"http://user:pw@/x", nullptr,
       "URL string con not contain user information without a host name or address"},
      {L"URL:", L"||||||||", nullptr},
      {L"url:proxy:80", L"|||proxy|80||||", nullptr},
      {L"URL:proxy:80", L"|||proxy|80||||", nullptr},
      {L"http://a:b@c:d@proxy:8080/", L"http|c|d|proxy|8080||||", nullptr},
      {L"a@b@proxy", L"|b||proxy|||||", nullptr},
      {L"http://", nullptr, "No authority information or path present after URL scheme"},
      {L"URL:http://", nullptr, "No authority information or path present after URL scheme"},
      {L"http://:pw@proxy", nullptr, "URL string can not contain password without a user name"},
      {L"mailto:", L"mailto||||||||", nullptr},
      {L"mailto", L"|||mailto|||||", nullptr},
      {L"mailto:a", L"mailto|||||a|||", nullptr},
  };
  for (const auto& c : cases) {
    const std::wstring url = c.url;
    try {
      // Parsing and describing share one statement, so if ParseUrl throws, control goes straight
      // to the handler and the checks on the parts are skipped.
      const std::wstring parts = Describe(ParseUrl(url));
      EXPECT_NE(c.parts, nullptr) << url << " gave " << parts;
      // A row that expects an error has no parts to compare with; the check above has already
      // reported it.
      if (c.parts != nullptr) {
        EXPECT_EQ(parts, c.parts) << url;
      }
    } catch (const UrlSyntaxError& e) {
      // An exception is right only for rows without parts. For the others this fails and shows the
      // message that was thrown.
      EXPECT_EQ(c.parts, nullptr) << url << " threw " << e.what();
      if (c.error != nullptr) {
        EXPECT_STREQ(e.what(), c.error) << url;
      }
    }
  }
}

TEST(PathExtension, IsTheTextAfterTheLastDotOfTheLastElement) {
  // A dot counts only in the last element, and both slash and backslash end an element:
  // "/DIR.D/FILE" and "C:\X.Y\Z" have no extension. The last dot wins, so TAR.GZ gives GZ. A
  // trailing dot gives an empty extension, and a name that starts with its only dot, such as
  // ".HTA", is all extension.
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"/DIR.D/FILE", L""},
      {L"/A/SETUP.TAR.GZ", L"GZ"},
      {L"/A/NAME.", L""},
      {L"C:\\X.Y\\Z", L""},
      {L"/A/B.MSI", L"MSI"},
      {L"NOEXT", L""},
      {L"", L""},
      {L".HTA", L"HTA"},
  };
  for (const auto& [path, expected] : cases) {
    // Keeps the text alive for the range that PathExtension returns into it.
    const std::wstring p = path;
    const auto range = PathExtension(p);
    EXPECT_EQ(range.str(), expected) << p;
    // Holds without an extension too: the empty range then sits at the end of the path, so its end
    // can be compared with the path's in either case.
    EXPECT_EQ(range.end, p.end());
  }
}

}  // namespace
