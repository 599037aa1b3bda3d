// The user-mode LSA calls and the WTS sessions over their shared tables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/security/logon_session.h"
#include "platform/security/lsa.h"
#include "platform/security/sid.h"
#include "platform/security/wts.h"

namespace platform::security {
namespace {

class LsaTest : public platform::testing::HostRootTest {};

TEST_F(LsaTest, EnumeratesTheTableAndReturnsEachLogonInOneBlock) {
  LogonSession alice;
  alice.logonType = kLogonTypeNetwork;
  alice.userName = L"alice";
  alice.logonDomain = L"CORP";
  alice.authenticationPackage = L"NTLM";
  alice.sid = SidFromUid(1234);
  alice.session = 3;
  alice.logonTime = 133000000000000000ull;
  // The table assigns the id; every later lookup of this logon goes through it.
  const LUID id = testing::AddLogonSession(alice);

  ULONG count = 0;
  LUID* list = nullptr;
  ASSERT_EQ(LsaEnumerateLogonSessions(&count, &list), STATUS_SUCCESS);
  ASSERT_EQ(count, 5u);  // the four seeded logons and alice's
  EXPECT_EQ(list[0], (LUID{0x3E7, 0}));
  // A new logon is listed after the seeded ones, so it takes the fifth place.
  EXPECT_EQ(list[4], id);
  EXPECT_EQ(LsaFreeReturnBuffer(list), STATUS_SUCCESS);

  SECURITY_LOGON_SESSION_DATA* data = nullptr;
  ASSERT_EQ(LsaGetLogonSessionData(&id, &data), STATUS_SUCCESS);
  EXPECT_EQ(data->Size, sizeof(SECURITY_LOGON_SESSION_DATA));
  EXPECT_EQ(data->LogonId, id);
  EXPECT_EQ(data->LogonType, kLogonTypeNetwork);
  EXPECT_EQ(data->Session, 3u);
  EXPECT_EQ(data->LogonTime, 133000000000000000ll);
  // Counted strings: copied by their length, as the product reads them.
  EXPECT_EQ(std::u16string(data->UserName.Buffer, data->UserName.Length / 2), u"alice");
  // Both lengths count bytes, not characters: five UTF-16 units take 10 bytes, and the terminator
  // adds 2.
  EXPECT_EQ(data->UserName.MaximumLength, 12);
  EXPECT_EQ(std::u16string(data->LogonDomain.Buffer, data->LogonDomain.Length / 2), u"CORP");
  EXPECT_EQ(
      std::u16string(data->AuthenticationPackage.Buffer, data->AuthenticationPackage.Length / 2),
      u"NTLM");
  Sid sid;
  // A binary SID has 8 bytes of header and 4 for each sub-authority. This one has five, so its
  // length is 8 + 4 * 5 = 28.
  ASSERT_EQ(SidFromBinary(static_cast<const BYTE*>(data->Sid), 8 + 4 * 5, &sid), 0u);
  EXPECT_EQ(sid, SidFromUid(1234));
  EXPECT_EQ(LsaFreeReturnBuffer(data), STATUS_SUCCESS);
  // A block freed twice, or never handed out, is refused.
  EXPECT_EQ(LsaFreeReturnBuffer(data), STATUS_INVALID_PARAMETER);
  int local = 0;
  EXPECT_EQ(LsaFreeReturnBuffer(&local), STATUS_INVALID_PARAMETER);

  ASSERT_TRUE(testing::EndLogonSession(id));
  EXPECT_EQ(LsaGetLogonSessionData(&id, &data), STATUS_NO_SUCH_LOGON_SESSION);
}

class WtsTest : public platform::testing::HostRootTest {
 protected:
  // The scripted answer is cleared before the base class tears down, so that it cannot decide the
  // response of a message sent by a later test.
  void TearDown() override {
    testing::SetMessageAnswer(std::nullopt);
    HostRootTest::TearDown();
  }
};

// Lists the sessions as pairs of id and state and frees the block, so callers can compare plain
// values. It uses EXPECT because the ASSERT macros do not compile in a function that returns a
// value.
std::vector<std::pair<DWORD, WTS_CONNECTSTATE_CLASS>> Enumerate() {
  WTS_SESSION_INFOW* info = nullptr;
  DWORD count = 0;
  EXPECT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count));
  std::vector<std::pair<DWORD, WTS_CONNECTSTATE_CLASS>> out;
  for (DWORD i = 0; i < count; ++i) out.emplace_back(info[i].SessionId, info[i].State);
  WTSFreeMemory(info);
  return out;
}

TEST_F(WtsTest, SeededSessionsAndTestControlChanges) {
  WTS_SESSION_INFOW* info = nullptr;
  DWORD count = 0;
  ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count));
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(std::wstring(info[0].pWinStationName), L"Services");
  EXPECT_EQ(info[0].State, WTSDisconnected);
  EXPECT_EQ(std::wstring(info[1].pWinStationName), L"Console");
  EXPECT_EQ(info[1].State, WTSActive);
  WTSFreeMemory(info);

  // The quotes and the number sign in the name test that the shared table keeps such characters
  // intact; the name is read back below.
  testing::AddWtsSession({2, L"RDP-Tcp#0 \"x\"", WTSDisconnected, 1001u});
  ASSERT_TRUE(testing::SetWtsSessionState(2, WTSActive));
  ASSERT_TRUE(testing::RemoveWtsSession(1));
  // Session 1 is gone and session 2 shows the state set after it was added, not the one it was
  // added with.
  EXPECT_EQ(Enumerate(), (std::vector<std::pair<DWORD, WTS_CONNECTSTATE_CLASS>>{
                             {0, WTSDisconnected}, {2, WTSActive}}));
  EXPECT_EQ(testing::WtsSessions()[1].name, L"RDP-Tcp#0 \"x\"");

  // The fourth argument is the version of the request; 1 is accepted above and 2 is refused.
  EXPECT_FALSE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 2, &info, &count));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(WtsTest, UserTokenOfASessionNeedsLocalSystemAndAUser) {
  // Session 1 is already seeded, so this entry takes its place and gives it the user with uid
  // 1001.
  testing::AddWtsSession({1, L"Console", WTSActive, 1001u});
  Token token;
  ASSERT_TRUE(WTSQueryUserToken(1, &token));
  Sid user;
  ASSERT_EQ(GetTokenUser(token, &user), 0u);
  EXPECT_EQ(user, SidFromUid(1001));
  // Session 0 exists but has no user, which is a different error from session 9, which does not
  // exist at all.
  EXPECT_FALSE(WTSQueryUserToken(0, &token));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
  EXPECT_FALSE(WTSQueryUserToken(9, &token));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  Identity plain;
  plain.uid = 1001;
  plain.gid = 1001;
  // The caller now has the same uid as the session's user and is still refused: owning the session
  // does not replace being LocalSystem.
  security::testing::SetCurrentProcessIdentity(plain);
  EXPECT_FALSE(WTSQueryUserToken(1, &token));
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
  // Ends the override. The checks made under it are EXPECTs, so a failure among them still reaches
  // this line.
  security::testing::SetCurrentProcessIdentity(std::nullopt);
}

TEST_F(WtsTest, UserTokenBelongsToTheSessionsLatestInteractiveLogon) {
  testing::AddWtsSession({1, L"Console", WTSActive, 1001u});
  LUID console{};
  for (const LUID& id : EnumerateLogonSessions()) {
    LogonSession logon;
    ASSERT_EQ(GetLogonSessionData(id, &logon), 0);
    // Picks the seeded interactive logon (type 2) of session 1, whose id is not fixed in this
    // test.
    if (logon.session == 1 && logon.logonType == 2) console = id;
  }
  // A zero id would mean that the loop found no match, and the comparison below would then prove
  // nothing.
  ASSERT_NE(console, LUID{});
  Token first;
  ASSERT_TRUE(WTSQueryUserToken(1, &first));
  TokenStatistics statistics;
  ASSERT_EQ(GetTokenStatistics(first, &statistics), 0u);
  EXPECT_EQ(statistics.authentication_id, console);

  // A later remote-interactive logon into the session owns the next token;
  // a network logon (type 3) never does.
  LogonSession remote;
  remote.logonType = 10;
  remote.session = 1;
  remote.userName = L"user";
  const LUID remote_id = testing::AddLogonSession(remote);
  // The copy differs from the remote logon in its type alone and is added after it. A lookup that
  // took the newest logon of any type would therefore return this one and fail the check.
  LogonSession network = remote;
  network.logonType = 3;
  testing::AddLogonSession(network);
  Token second;
  ASSERT_TRUE(WTSQueryUserToken(1, &second));
  TokenStatistics later;
  ASSERT_EQ(GetTokenStatistics(second, &later), 0u);
  EXPECT_EQ(later.authentication_id, remote_id);
  // The authentication id names the logon, while the token id names the single token, so two
  // queries must give different token ids.
  EXPECT_NE(later.token_id, statistics.token_id);
  testing::EndLogonSession(remote_id);

  // The service's own token is SYSTEM's logon; a token without query access says nothing.
  Token own;
  ASSERT_EQ(OpenCurrentProcessToken(TOKEN_QUERY, &own), 0u);
  ASSERT_EQ(GetTokenStatistics(own, &statistics), 0u);
  EXPECT_EQ(statistics.authentication_id, (LUID{0x3E7, 0}));
  Token blind;
  // Opening with this access succeeds; the refusal comes later, when the statistics are asked for
  // without TOKEN_QUERY.
  ASSERT_EQ(OpenCurrentProcessToken(TOKEN_ADJUST_PRIVILEGES, &blind), 0u);
  EXPECT_EQ(GetTokenStatistics(blind, &statistics), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(WtsTest, MessagesAreLoggedAndAnsweredAsScripted) {
  const std::wstring title = L"Velta";
  const std::wstring text = L"Network isolated";
  DWORD response = 0;
  // Title and text lengths are passed in bytes. With the 4-byte wchar_t of Linux, the 5 characters
  // of the title make 20 and the 16 of the text make 64.
  ASSERT_TRUE(WTSSendMessageW(WTS_CURRENT_SERVER_HANDLE, 1, title.c_str(),
                              static_cast<DWORD>(title.size() * sizeof(wchar_t)), text.c_str(),
                              static_cast<DWORD>(text.size() * sizeof(wchar_t)), 0x30, 60,
                              &response, 0));
  // The last argument is 0, so the call does not wait and reports IDASYNC instead of a button.
  EXPECT_EQ(response, IDASYNC);
  ASSERT_TRUE(WTSSendMessageW(WTS_CURRENT_SERVER_HANDLE, 1, title.c_str(), 0, text.c_str(), 0, 0x10,
                              60, &response, 1));
  // This call waits, but no answer is scripted yet, so it ends as a timeout.
  EXPECT_EQ(response, IDTIMEOUT);
  testing::SetMessageAnswer(1);  // IDOK
  // Null title and text with zero lengths are accepted, and the scripted answer becomes the
  // response.
  ASSERT_TRUE(
      WTSSendMessageW(WTS_CURRENT_SERVER_HANDLE, 1, nullptr, 0, nullptr, 0, 0, 0, &response, 1));
  EXPECT_EQ(response, 1u);
  EXPECT_FALSE(
      WTSSendMessageW(WTS_CURRENT_SERVER_HANDLE, 7, nullptr, 0, nullptr, 0, 0, 0, &response, 0));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  const auto lines = testing::SentMessages();
  // Four messages were sent, but the one to the unknown session 7 failed and leaves no line.
  ASSERT_EQ(lines.size(), 3u);
  // The style appears in decimal: 0x30 was passed and 48 is logged.
  EXPECT_EQ(lines[0],
            "{\"session\": 1, \"title\": \"Velta\", \"message\": \"Network isolated\", "
            "\"style\": 48, \"timeout\": 60, \"wait\": false}");
}

// A caller that sends messages without end fills a bounded log: the newest
// messages stay, the log and the one before it keep at most 1 MiB each, and
// the log is the owner's alone.
TEST_F(WtsTest, TheMessageLogStaysBoundedAndOwnerOnly) {
  const std::wstring text(40000, L'x');  // logged with its first 16,384 characters
  DWORD response = 0;
  // 200 messages of 16,384 logged characters come to 3,276,800 bytes, more than the two files may
  // hold together, so the oldest messages have to be dropped along the way.
  for (int i = 0; i < 200; ++i) {
    const std::wstring title = L"message " + std::to_wstring(i);
    ASSERT_TRUE(WTSSendMessageW(WTS_CURRENT_SERVER_HANDLE, 1, title.c_str(),
                                static_cast<DWORD>(title.size() * sizeof(wchar_t)), text.c_str(),
                                static_cast<DWORD>(text.size() * sizeof(wchar_t)), 0, 0, &response,
                                0));
  }
  const auto log = host_root() / "run" / "wts" / "messages.log";
  auto older = log;
  // The += operator appends to the file name, giving messages.log.1; the / operator would add a
  // path component instead.
  older += ".1";
  EXPECT_LE(std::filesystem::file_size(log), 1u << 20);
  EXPECT_LE(std::filesystem::file_size(older), 1u << 20);
  const auto lines = testing::SentMessages();
  ASSERT_FALSE(lines.empty());
  // The last line must be the last message sent, which shows that old messages are dropped and not
  // new ones.
  EXPECT_NE(lines.back().find("\"title\": \"message 199\""), std::string::npos);
  EXPECT_NE(lines.back().find("\"message\": \"" + std::string(16384, 'x') + "\""),
            std::string::npos);
  // The directory is checked together with both files, so no group or other permission bit may
  // remain on any of the three.
  for (const auto& file : {log, older, log.parent_path()}) {
    const auto others = std::filesystem::perms::group_all | std::filesystem::perms::others_all;
    EXPECT_EQ(std::filesystem::status(file).permissions() & others, std::filesystem::perms::none)
        << file;
  }
}

TEST_F(WtsTest, ProcessSessionsFollowTheAccount) {
  // Starts at a value that neither answer below uses, so a call that left it unwritten would be
  // noticed.
  DWORD session = 7;
  ASSERT_TRUE(ProcessIdToSessionId(1, &session));  // init runs as root: a service
  EXPECT_EQ(session, 0u);
  ASSERT_TRUE(ProcessIdToSessionId(static_cast<DWORD>(::getpid()), &session));
  // The expected session depends on who runs the tests: root counts as a service in session 0, any
  // other account belongs to session 1.
  EXPECT_EQ(session, ::getuid() == 0 ? 0u : 1u);
  // This id is far above the largest process id that Linux hands out, so no process can have it.
  EXPECT_FALSE(ProcessIdToSessionId(0x7FFFFFF0, &session));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace platform::security
