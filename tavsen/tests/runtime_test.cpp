#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/access.h"
#include "tavsen/runtime/runtime.h"
#include "tavsen/testing/driver_test.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;

class RuntimeTest : public testing::DriverTest {};

UNICODE_STRING View(std::u16string& text) {
  UNICODE_STRING s;
  s.Buffer = text.data();
  s.Length = static_cast<USHORT>(text.size() * 2);
  s.MaximumLength = s.Length;
  return s;
}

std::u16string Text(const UNICODE_STRING& s) {
  return {s.Buffer, s.Length / 2u};
}

TEST_F(RuntimeTest, CryptoLibraryAllocatesUnderItsTag) {
  void* p = k::ExAllocatePoolWithTag(k::PagedPool, 10, kTagCrypto);
  EXPECT_EQ(k::PoolOutstandingForTesting(kTagCrypto), 1);
  k::ExFreePoolWithTag(p, kTagCrypto);
}

TEST_F(RuntimeTest, StringBlocksCopyAndRefuseEmptySources) {
  std::u16string text = u"abc";
  UNICODE_STRING source = View(text);
  PUNICODE_STRING copy = nullptr;
  ASSERT_EQ(TavsenDuplicateString(&source, k::PagedPool, kTagNames, &copy), STATUS_SUCCESS);
  EXPECT_EQ(Text(*copy), u"abc");
  EXPECT_EQ(copy->MaximumLength, 6);
  EXPECT_EQ(reinterpret_cast<char*>(copy->Buffer), reinterpret_cast<char*>(copy + 1));
  TavsenFreeStringBlock(copy, kTagNames);

  UNICODE_STRING empty{};
  EXPECT_EQ(TavsenDuplicateString(&empty, k::PagedPool, kTagNames, &copy),
            STATUS_OBJECT_NAME_INVALID);
  UNICODE_STRING out;
  EXPECT_EQ(TavsenCopyString(&empty, kTagNames, &out), STATUS_OBJECT_NAME_INVALID);

  k::PoolFailTagAfterForTesting(kTagNames, 0);
  EXPECT_EQ(TavsenDuplicateString(&source, k::PagedPool, kTagNames, &copy),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(copy, nullptr);
}

TEST_F(RuntimeTest, ConcatenationChecksForWrap) {
  std::u16string a = u"C:\\dir\\";
  std::u16string b = u"file";
  UNICODE_STRING first = View(a);
  UNICODE_STRING second = View(b);
  UNICODE_STRING out;
  ASSERT_EQ(TavsenConcatStrings(&first, &second, k::PagedPool, kTagJoinedPath, true, &out),
            STATUS_SUCCESS);
  EXPECT_EQ(Text(out), u"C:\\dir\\file");
  EXPECT_EQ(out.MaximumLength, out.Length + 2);
  TavsenFreeStringBuffer(&out, kTagJoinedPath);

  // Two strings of 40,000 bytes each do not fit a counted string.
  std::u16string big(20000, u'x');
  UNICODE_STRING half = View(big);
  EXPECT_EQ(TavsenConcatStrings(&half, &half, k::PagedPool, kTagJoinedPath, false, &out),
            STATUS_INTEGER_OVERFLOW);
  // The terminator's two bytes may be the ones that wrap.
  std::u16string edge(32767, u'y');
  std::u16string none;
  UNICODE_STRING edgeView = View(edge);
  UNICODE_STRING noneView = View(none);
  edgeView.Length = 0xFFFE;
  EXPECT_EQ(TavsenConcatStrings(&edgeView, &noneView, k::PagedPool, kTagJoinedPath, true, &out),
            STATUS_INTEGER_OVERFLOW);
}

TEST_F(RuntimeTest, StripQuotes) {
  struct Case {
    std::u16string text;
    NTSTATUS status;
    std::u16string result;
  } cases[] = {
      {u"\"abc\"", STATUS_SUCCESS, u"abc"},        {u"\"abc", STATUS_OBJECT_PATH_INVALID, u""},
      {u"abc\"", STATUS_OBJECT_PATH_INVALID, u""}, {u"abc", STATUS_SUCCESS, u"abc"},
      {u"\"", STATUS_OBJECT_PATH_INVALID, u""},    {u"\"\"", STATUS_SUCCESS, u""},
  };
  for (auto& c : cases) {
    std::u16string storage = c.text;
    storage.push_back(u'\0');
    UNICODE_STRING s = View(storage);
    s.Length = static_cast<USHORT>(c.text.size() * 2);
    EXPECT_EQ(TavsenStripQuotes(&s), c.status) << std::string(c.text.begin(), c.text.end());
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(Text(s), c.result);
      // A terminated text stays terminated.
      EXPECT_EQ(s.Buffer[s.Length / 2], u'\0');
    }
  }
}

TEST_F(RuntimeTest, PrefixSuffixSkipAndEndsWith) {
  std::u16string text = u"\\Device\\Volume\\file.exe";
  UNICODE_STRING s = View(text);
  UNICODE_STRING out;
  ASSERT_EQ(TavsenPrefixBefore(&s, u'\\', false, &out), STATUS_SUCCESS);
  EXPECT_EQ(Text(out), u"");
  ASSERT_EQ(TavsenPrefixBefore(&s, u'.', true, &out), STATUS_SUCCESS);
  EXPECT_EQ(Text(out), u"\\Device\\Volume\\file.");
  ASSERT_EQ(TavsenSuffixAfter(&s, u'\\', true, &out), STATUS_SUCCESS);
  EXPECT_EQ(Text(out), u"file.exe");
  ASSERT_EQ(TavsenSuffixAfter(&s, u'\\', false, &out), STATUS_SUCCESS);
  EXPECT_EQ(Text(out), u"\\file.exe");
  EXPECT_EQ(TavsenSuffixAfter(&s, u'/', true, &out), STATUS_OBJECT_NAME_NOT_FOUND);
  UNICODE_STRING empty{};
  EXPECT_EQ(TavsenPrefixBefore(&empty, u'\\', true, &out), STATUS_OBJECT_NAME_NOT_FOUND);

  std::u16string suffix = u"FILE.EXE";
  UNICODE_STRING suffixView = View(suffix);
  EXPECT_TRUE(TavsenEndsWith(&suffixView, &s, true));
  EXPECT_FALSE(TavsenEndsWith(&suffixView, &s, false));
  EXPECT_FALSE(TavsenEndsWith(&s, &suffixView, true));

  UNICODE_STRING skip = s;
  EXPECT_EQ(TavsenSkipBytes(&skip, 16), STATUS_SUCCESS);
  EXPECT_EQ(Text(skip), u"Volume\\file.exe");
  EXPECT_EQ(TavsenSkipBytes(&skip, static_cast<USHORT>(skip.Length + 2)),
            STATUS_INVALID_PARAMETER_1);
}

TEST_F(RuntimeTest, RefStringsCountAndBugCheckOnMisuse) {
  std::u16string text = u"name";
  UNICODE_STRING source = View(text);
  TavsenRefString* s = nullptr;
  ASSERT_EQ(TavsenDuplicateRefString(&source, k::PagedPool, kTagNames, &s), STATUS_SUCCESS);
  EXPECT_EQ(Text(s->string), u"name");
  TavsenReferenceRefString(s);
  TavsenReleaseRefString(s);
  EXPECT_EQ(k::PoolOutstandingForTesting(kTagNames), 1);
  TavsenReleaseRefString(s);
  EXPECT_EQ(k::PoolOutstandingForTesting(kTagNames), 0);

  // Counts of 0 and the maximum are broken invariants.
  TavsenRefString fake{};
  fake.references = 0;
  EXPECT_EQ(testing::BugCheckCodeOf([&] { TavsenReferenceRefString(&fake); }),
            kTavsenRuntimeBugCheck);
  EXPECT_EQ(testing::BugCheckCodeOf([&] { TavsenReleaseRefString(&fake); }),
            kTavsenRuntimeBugCheck);
  fake.references = -1;
  EXPECT_EQ(testing::BugCheckCodeOf([&] { TavsenReferenceRefString(&fake); }),
            kTavsenRuntimeBugCheck);
}

TEST_F(RuntimeTest, FlagUpdatesReturnThePreviousValue) {
  volatile ULONG word = 0x5;
  EXPECT_EQ(TavsenUpdateFlags32(&word, 0x8, 0x1), 0x5u);
  EXPECT_EQ(word, 0xCu);
  volatile ULONG64 wide = 0x100000000ull;
  EXPECT_EQ(TavsenUpdateFlags64(&wide, 0x1, 0x100000000ull), 0x100000000ull);
  EXPECT_EQ(wide, 0x1ull);

  // Concurrent setters never lose a bit.
  volatile ULONG shared = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < 1000; ++i) {
        TavsenUpdateFlags32(&shared, 1u << t, 0);
        TavsenUpdateFlags32(&shared, 0, 1u << (t + 8));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared, 0xFFu);
}

TEST_F(RuntimeTest, GateReleasesEveryWaiterAndLaterWaitsReturnAtOnce) {
  TavsenGate gate;
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  ULONG before = TavsenGateWaitCount();
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      TavsenWaitGate(&gate);
      released.fetch_add(1);
    });
  }
  // Wait until all four are parked on the gate.
  for (int spin = 0; TavsenGateWaitCount() - before < 4 && spin < 100000; ++spin) {
    std::this_thread::yield();
  }
  EXPECT_EQ(released.load(), 0);
  TavsenSignalGate(&gate);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), 4);
  ULONG after = TavsenGateWaitCount();
  TavsenWaitGate(&gate);
  EXPECT_EQ(TavsenGateWaitCount(), after);
}

TEST_F(RuntimeTest, Crc32cMatchesKnownValuesAndTheBytewiseForm) {
  const char* check = "123456789";
  EXPECT_EQ(TavsenCrc32c(check, 9, 0), 0xE3069283u);
  EXPECT_EQ(TavsenCrc32c(check, 0, 0), 0u);
  // 32 zero bytes: a standard CRC-32C test vector.
  uint8_t zeros[32] = {};
  EXPECT_EQ(TavsenCrc32c(zeros, 32, 0), 0x8A9136AAu);
  // A previous result as seed continues the checksum.
  ULONG first = static_cast<ULONG>(TavsenCrc32c(check, 4, 0));
  EXPECT_EQ(TavsenCrc32c(check + 4, 5, first), 0xE3069283u);

  std::mt19937 random(7);
  std::vector<uint8_t> data(4096 + 16);
  for (auto& b : data) b = static_cast<uint8_t>(random());
  for (size_t offset = 0; offset < 9; ++offset) {
    for (size_t length : {0u, 1u, 7u, 8u, 31u, 32u, 33u, 100u, 4096u}) {
      EXPECT_EQ(TavsenCrc32c(data.data() + offset, length, 0x1234),
                TavsenCrc32cBytewise(data.data() + offset, length, 0x1234))
          << offset << " " << length;
    }
  }
}

TEST_F(RuntimeTest, CryptoLibraryReferenceRefusesUnderflow) {
  ULONG base = TavsenCryptoLibraryCount();
  EXPECT_EQ(TavsenAcquireCryptoLibrary(), 0);
  EXPECT_EQ(TavsenCryptoLibraryCount(), base + 1);
  EXPECT_EQ(TavsenReleaseCryptoLibrary(), 0);
  while (TavsenCryptoLibraryCount() > 0) TavsenReleaseCryptoLibrary();
  EXPECT_EQ(TavsenReleaseCryptoLibrary(), -2);
  for (ULONG i = 0; i < base; ++i) TavsenAcquireCryptoLibrary();
}

TEST_F(RuntimeTest, SecurityDescriptorNeedsTheServiceSidAndGrantsItsAccounts) {
  TavsenSetProductServiceSid(nullptr);
  k::SECURITY_DESCRIPTOR* descriptor = nullptr;
  EXPECT_EQ(TavsenBuildObjectSecurity(0x1F0001, false, &descriptor), STATUS_INVALID_SID);
  EXPECT_EQ(descriptor, nullptr);

  alignas(4) uint8_t service[k::RtlLengthRequiredSid(6)];
  k::SID_IDENTIFIER_AUTHORITY nt = {{0, 0, 0, 0, 0, 5}};
  k::RtlInitializeSid(service, &nt, 6);
  const ULONG subs[6] = {80, 1, 2, 3, 4, 5};
  for (ULONG i = 0; i < 6; ++i) *k::RtlSubAuthoritySid(service, i) = subs[i];
  TavsenSetProductServiceSid(service);
  for (bool localService : {false, true}) {
    ASSERT_EQ(TavsenBuildObjectSecurity(0x120FFF, localService, &descriptor), STATUS_SUCCESS);
    ASSERT_NE(descriptor->Dacl, nullptr);
    EXPECT_EQ(descriptor->Dacl->AceCount, localService ? 3 : 2);
    EXPECT_EQ(descriptor->Dacl->AclSize,
              24u + 12u + k::RtlLengthSid(service) + (localService ? 8u + 12u : 0u));
    EXPECT_TRUE(k::RtlEqualSid(descriptor->Owner, service));
    EXPECT_NE(descriptor->Owner, static_cast<k::PSID>(service));  // the block stands alone
    TavsenFreeObjectSecurity(descriptor);
  }
  TavsenSetProductServiceSid(nullptr);
}

}  // namespace
}  // namespace tavsen
