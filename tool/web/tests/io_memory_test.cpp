#include "tool/web/io_memory.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace web {
namespace {

std::string Contents(io_memory& store) {
  std::string out(store.size(), '\0');
  EXPECT_EQ(store.read(0, out.data(), static_cast<std::uint32_t>(out.size())), out.size());
  return out;
}

std::string ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::out_of_range& e) {
    return e.what();
  }
  return "";
}

TEST(IoMemory, ReservesWholePagesAndCommitsPagesAsCopiesReachThem) {
  io_memory store(10000);
  EXPECT_EQ(store.reserved() % 4096, 0u);
  EXPECT_GE(store.reserved(), 10000u);
  EXPECT_EQ(store.committed_pages(), 1u);
  std::vector<char> bytes(5000, 'x');
  EXPECT_EQ(store.append(bytes.data(), 5000), 5000u);
  EXPECT_EQ(store.committed_pages(), 2u);
  EXPECT_EQ(store.kind(), io_property::kMemory);
  const void* address = nullptr;
  std::uint32_t size = 0;
  ASSERT_TRUE(store.memory(&address, &size));
  EXPECT_EQ(size, 5000u);
  EXPECT_EQ(std::string(static_cast<const char*>(address), 3), "xxx");
  EXPECT_FALSE(store.file_name(nullptr));
  const io_view view = store.map();
  EXPECT_EQ(view.size, 0u);
  EXPECT_EQ(view.view, nullptr);
}

TEST(IoMemory, ReadsWritesAndCutsToTheirBounds) {
  io_memory store(4096);
  EXPECT_EQ(store.append("hello", 5), 5u);
  EXPECT_EQ(store.write(3, "LOWORLD", 7), 7u);
  EXPECT_EQ(Contents(store), "helLOWORLD");
  char buffer[16] = {};
  EXPECT_EQ(store.read(8, buffer, 16), 2u);  // cut to the used size
  EXPECT_EQ(std::string(buffer, 2), "LD");
  EXPECT_EQ(store.read(10, buffer, 1), 0u);
  EXPECT_EQ(store.read(0, nullptr, 1), 0u);
  EXPECT_EQ(store.write(0, nullptr, 3), 0u);
  EXPECT_EQ(store.append("x", 0), 0u);
  // A write that runs past the reservation is cut at its end.
  std::vector<char> big(5000, 'b');
  EXPECT_EQ(store.write(store.reserved() - 10, big.data(), 5000), 10u);
  EXPECT_EQ(store.size(), store.reserved());
  store.size(4);
  EXPECT_EQ(Contents(store), "helL");
}

// The store stands for a zeroed reservation: bytes never written read as
// zeros wherever a write past the end or an extension exposes them, while
// bytes cut off and exposed again are the ones written before.
TEST(IoMemory, ExposedBytesReadAsTheReservationHoldsThem) {
  io_memory store(3 * 4096);
  std::vector<char> junk(3 * 4096, 'j');
  {
    // Whatever the heap held before must not show through.
    io_memory earlier(3 * 4096);
    earlier.append(junk.data(), static_cast<std::uint32_t>(junk.size()));
  }
  io_memory fresh(3 * 4096);
  EXPECT_EQ(fresh.write(5000, "w", 1), 1u);
  EXPECT_EQ(Contents(fresh), std::string(5000, '\0') + "w");
  store.append("abcdef", 6);
  store.size(2);
  store.size(8);
  EXPECT_EQ(Contents(store), std::string("abcdef\0\0", 8));
  store.size(9000);
  EXPECT_EQ(Contents(store).substr(6), std::string(9000 - 6, '\0'));
  store.size(0);
  store.write(4, "x", 1);
  EXPECT_EQ(Contents(store), std::string("abcdx"));
}

// Blocks of destroyed stores wait on their thread for the next store; a
// thread that ends frees them (the leak check of the test build sees any it
// does not), and a store destroyed after that frees its own.
TEST(IoMemory, ThreadsThatEndLeaveNoBlocksBehind) {
  std::vector<char> junk(3 * 4096, 'j');
  for (int round = 0; round < 3; ++round) {
    std::thread worker([&] {
      io_memory kept(3 * 4096);
      kept.append(junk.data(), static_cast<std::uint32_t>(junk.size()));
      io_memory small(10);
      small.append("abc", 3);
    });
    worker.join();
  }
  io_memory fresh(3 * 4096);
  EXPECT_EQ(fresh.write(9000, "w", 1), 1u);
  EXPECT_EQ(Contents(fresh), std::string(9000, '\0') + "w");
  // Destroyed by the thread's clean-up, after the blocks were freed.
  std::thread late([] {
    thread_local std::unique_ptr<io_memory> held;
    held = std::make_unique<io_memory>(100);
    io_memory first(100);
  });
  late.join();
}

TEST(IoMemory, RefusesOffsetsOutsideTheReservation) {
  io_memory store(100);
  const std::uint32_t end = store.reserved();
  EXPECT_EQ(ErrorOf([&] { store.write(end, "x", 1); }), "io_memory::write(): offset out of range");
  EXPECT_EQ(ErrorOf([&] { store.size(end + 1); }), "io_memory::size(): offset out of range");
  store.size(end);
  EXPECT_EQ(ErrorOf([&] { store.append("x", 1); }), "io_memory::append(): offset out of range");
}

TEST(IoMemory, SwapExchangesEverything) {
  io_memory a(10), b(9000);
  a.append("aaa", 3);
  b.append("bb", 2);
  a.swap(b);
  EXPECT_EQ(Contents(a), "bb");
  EXPECT_EQ(Contents(b), "aaa");
  EXPECT_GE(a.reserved(), 9000u);
}

TEST(IoMemory, EmptyCapacityStillHasItsFirstPage) {
  io_memory store(0);
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(store.append("abc", 3), 3u);
}

}  // namespace
}  // namespace web
