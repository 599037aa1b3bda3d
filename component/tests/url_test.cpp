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
      ADD_FAILURE() << "no exception for " << text;
    } catch (const UrlSyntaxError& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
}

TEST(PathExtension, IsTheTextAfterTheLastDotOfTheLastElement) {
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
    const std::wstring p = path;
    const auto range = PathExtension(p);
    EXPECT_EQ(range.str(), expected) << p;
    EXPECT_EQ(range.end, p.end());
  }
}

}  // namespace
