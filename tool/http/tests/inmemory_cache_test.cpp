#include "tool/http/inmemory_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tool/http/heap.h"

namespace {

std::string Contents(const inmemory_cache& cache) {
  return std::string(cache.begin(), cache.end());
}

std::string OutOfRange(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::out_of_range& e) {
    return e.what();
  }
  return "";
}

TEST(InmemoryCache, AppendsUpToItsCapacityAndNotAByteMore) {
  const std::size_t before = memory::process_heap()->bytes_in_use();
  {
    inmemory_cache cache(8);
    EXPECT_EQ(memory::process_heap()->bytes_in_use(), before + 8);
    const std::string bytes = "abcdefghi";
    EXPECT_EQ(cache.append(bytes.data(), bytes.data() + 5), 5u);
    EXPECT_EQ(OutOfRange([&] { cache.append(bytes.data(), bytes.data() + 4); }),
              "inmemory_cache::append() failed: max size exceeded");
    EXPECT_EQ(Contents(cache), "abcde");
    EXPECT_EQ(cache.append(bytes.data() + 5, bytes.data() + 8), 3u);
    EXPECT_EQ(Contents(cache), "abcdefgh");
  }
  EXPECT_EQ(memory::process_heap()->bytes_in_use(), before);
}

TEST(InmemoryCache, EraiseMovesTheRestDownAndRefusesRangesOutside) {
  inmemory_cache cache(16);
  const std::string bytes = "0123456789";
  cache.append(bytes.data(), bytes.data() + bytes.size());
  cache.eraise(cache.begin() + 2, cache.begin() + 5);
  EXPECT_EQ(Contents(cache), "0156789");
  const char* b = cache.begin();
  EXPECT_EQ(OutOfRange([&] { cache.eraise(b + 8, b + 8); }),
            "inmemory_cache::eraise() failed: out of bound for first");
  EXPECT_EQ(OutOfRange([&] { cache.eraise(b, b + 8); }),
            "inmemory_cache::eraise() failed: out of bound for last");
  EXPECT_EQ(OutOfRange([&] { cache.eraise(b + 3, b + 1); }),
            "inmemory_cache::eraise() failed: first after last");
  EXPECT_EQ(Contents(cache), "0156789");
  cache.eraise(cache.begin(), cache.end());
  EXPECT_TRUE(cache.empty());
}

TEST(InmemoryCache, Win32ErrorNamesThePlaceAndTheSystemMessage) {
  const cache::win32_error e(ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(e.code(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(std::string(e.what()).rfind("tool\\http\\cache(721): ", 0), 0u) << e.what();
  EXPECT_EQ(std::string(cache::win32_error(0xDEAD0000u).what()), "tool\\http\\cache(721)");
}

}  // namespace
