#include "server/memory.hpp"

#include <absl/container/flat_hash_map.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace circle::server {
namespace {

// Under a sanitizer the allocator is the sanitizer's, whose blocks are laid out its own way.
constexpr bool kSanitized = CIRCLE_SANITIZED != 0;

TEST(BlockBytes, CoverWhatTheAllocatorTakes) {
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizer's allocator";
  }
  for (const std::size_t bytes :
       {std::size_t{1}, std::size_t{24}, std::size_t{25}, std::size_t{56}, std::size_t{504},
        std::size_t{4096}, std::size_t{100'000}, std::size_t{131'072}, std::size_t{1} << 22}) {
    const std::unique_ptr<void, void (*)(void*)> block(std::malloc(bytes), std::free);
    ASSERT_NE(block, nullptr);
    // The usable size leaves out one word of header; a mapped block has a second one.
    const std::size_t taken = malloc_usable_size(block.get()) + sizeof(std::size_t);
    EXPECT_GE(block_bytes(bytes), taken) << bytes;
    EXPECT_LE(block_bytes(bytes), taken + 4096) << bytes;
  }
}

// Once a large block has been freed, the allocator would by default carve blocks up to its
// size from its heap, where they stay resident when freed; mapped apart, they leave.
TEST(MapLargeBlocksApart, AFreedLargeBlockLeavesTheProcess) {
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizer's allocator";
  }
  ASSERT_TRUE(map_large_blocks_apart());
  // Kept in volatiles so that the compiler cannot leave the calls out.
  void* volatile large = std::malloc(std::size_t{4} << 20);
  std::free(large);
  const std::size_t mapped = mallinfo2().hblkhd;
  void* volatile block = std::malloc(std::size_t{1} << 20);
  EXPECT_GE(mallinfo2().hblkhd, mapped + (std::size_t{1} << 20));
  std::free(block);
  EXPECT_EQ(mallinfo2().hblkhd, mapped);
}

// Heaps of their own for the threads would keep what another thread frees into them.
TEST(ShareAllocatorArenas, ManyThreadsAllocateFromFewHeaps) {
  if (kSanitized || std::getenv("MALLOC_ARENA_MAX") != nullptr) {
    GTEST_SKIP() << "the sanitizer's allocator, or the environment's setting";
  }
  ASSERT_TRUE(share_allocator_arenas());
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([] {
      void* volatile block = std::malloc(64);
      std::free(block);
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  char* report = nullptr;
  std::size_t length = 0;
  FILE* stream = open_memstream(&report, &length);
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(malloc_info(0, stream), 0);
  ASSERT_EQ(std::fclose(stream), 0);
  const std::string heaps(report, length);
  std::free(report);
  std::size_t count = 0;
  for (std::size_t at = heaps.find("<heap nr="); at != std::string::npos;
       at = heaps.find("<heap nr=", at + 1)) {
    ++count;
  }
  EXPECT_GE(count, 1U) << heaps;
  EXPECT_LE(count, static_cast<std::size_t>(kAllocatorArenas)) << heaps;
}

TEST(MemoryAccount, FitsUpToTheBoundExactly) {
  MemoryAccount bounded(std::uint64_t{1000});
  bounded.add(600);
  EXPECT_TRUE(bounded.fits(400));
  EXPECT_FALSE(bounded.fits(401));
  EXPECT_FALSE(bounded.fits(std::numeric_limits<std::size_t>::max()));
  bounded.add(400);
  EXPECT_TRUE(bounded.fits(0));
  EXPECT_FALSE(bounded.fits(1));
  bounded.release(1000);
  EXPECT_EQ(bounded.used(), 0U);
  EXPECT_EQ(bounded.peak(), 1000U);

  // What one worker reserves for its growth no other can take meanwhile.
  bounded.add(600);
  {
    const MemoryAccount::Reservation first = bounded.reserve(300);
    EXPECT_TRUE(first);
    EXPECT_FALSE(bounded.reserve(101));
    EXPECT_FALSE(bounded.fits(101));
    const MemoryAccount::Reservation second = bounded.reserve(100);
    EXPECT_TRUE(second);
    bounded.add(300);  // the first growth made: counted twice until its reservation goes
  }
  EXPECT_TRUE(bounded.fits(100));
  EXPECT_FALSE(bounded.fits(101));

  const MemoryAccount unbounded;
  EXPECT_TRUE(unbounded.fits(std::numeric_limits<std::size_t>::max()));
}

TEST(CanAllocate, TellsWhetherABlockCanBeHad) {
  EXPECT_TRUE(can_allocate(1 << 20));
  if (!kSanitized) {  // a sanitizer reports an impossible size instead of failing it
    EXPECT_FALSE(can_allocate(std::numeric_limits<std::size_t>::max() / 2));
  }
}

// A record of the size of the server's client record.
struct Record {
  std::array<std::int64_t, 7> words;
};

// Each growth of each container, measured at its peak (old and new block both held), is within
// what the account was told to expect before the insertion: else a bound could be passed.
TEST(Growth, AppendingToAListTakesNoMoreThanForeseen) {
  MemoryAccount account;
  std::vector<double, AccountedAllocator<double>> list{AccountedAllocator<double>(account)};
  for (int i = 0; i < 300'000; ++i) {
    const std::size_t foreseen = append_growth(list);
    const std::uint64_t before = account.used();
    account.restart_peak();
    list.push_back(i);
    ASSERT_LE(account.peak() - before, foreseen) << "at size " << i;
    ASSERT_EQ(account.used(), held_bytes(list));
  }
}

TEST(Growth, AppendingToAChunkedListTakesNoMoreThanForeseen) {
  MemoryAccount account;
  std::deque<Record, AccountedAllocator<Record>> list{AccountedAllocator<Record>(account)};
  EXPECT_GT(account.index_bytes(), 0U);  // the index and a first chunk come with the list
  std::uint64_t index_growths = 0;
  for (int i = 0; i < 300'000; ++i) {
    const std::size_t foreseen = append_growth(list, account);
    const std::uint64_t before = account.used();
    const std::uint64_t index = account.index_bytes();
    account.restart_peak();
    list.push_back({});
    ASSERT_LE(account.peak() - before, foreseen) << "at size " << i;
    index_growths += account.index_bytes() != index ? 1 : 0;
  }
  EXPECT_GT(index_growths, 5U);
}

TEST(Growth, InsertingIntoAHashMapTakesNoMoreThanForeseen) {
  using Map = absl::flat_hash_map<std::int64_t, double, absl::Hash<std::int64_t>,
                                  std::equal_to<std::int64_t>,
                                  AccountedAllocator<std::pair<const std::int64_t, double>>>;
  MemoryAccount account;
  Map map(0, absl::Hash<std::int64_t>(), std::equal_to<std::int64_t>(),
          AccountedAllocator<std::pair<const std::int64_t, double>>(account));
  std::mt19937_64 random(12);
  std::vector<std::int64_t> keys;
  for (int i = 0; i < 300'000; ++i) {
    // Every third step erases a key, which leaves the erased slots for the map to reclaim.
    if (i % 3 == 2) {
      const std::size_t at = random() % keys.size();
      map.erase(keys[at]);
      keys[at] = keys.back();
      keys.pop_back();
      continue;
    }
    const auto key = static_cast<std::int64_t>(random());
    const std::size_t foreseen = insert_growth(map);
    const std::uint64_t before = account.used();
    account.restart_peak();
    map[key] = 1;
    keys.push_back(key);
    ASSERT_LE(account.peak() - before, foreseen) << "at size " << map.size();
    // The table is the map's one block.
    ASSERT_LE(account.used(), table_bytes<Map>(map.capacity()));
  }
}

}  // namespace
}  // namespace circle::server
