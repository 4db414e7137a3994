// The kept text of a call path is the text the unwinder gives for it, from every kind of
// place a failure can be logged from.
#include "eventlog/stack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "eventlog/format.hpp"

// Outside the event log's namespace, so the excerpts start here.
namespace call_sites {

// The text from one call site, asked three times: the first finds it, the others keep it.
struct Texts {
  std::vector<std::string> kept;
  std::vector<std::string> kept_json;
  std::string found_afresh;
};

[[gnu::noinline]] Texts from_here(int frames = 8) {
  Texts texts;
  for (int i = 0; i < 3; ++i) {
    texts.kept.push_back(circle::eventlog::call_stack(frames));
    texts.kept_json.push_back(circle::eventlog::call_stack_json(frames));
  }
  texts.found_afresh = circle::eventlog::uncached_call_stack(frames);
  // Keeps the calls above out of tail position, so this frame stays on the stack.
  asm volatile("" ::: "memory");
  return texts;
}

[[gnu::noinline]] Texts third() {
  Texts texts = from_here();
  asm volatile("" ::: "memory");
  return texts;
}
[[gnu::noinline]] Texts second() {
  Texts texts = third();
  asm volatile("" ::: "memory");
  return texts;
}
[[gnu::noinline]] Texts first() {
  Texts texts = second();
  asm volatile("" ::: "memory");
  return texts;
}

// Deeper than any excerpt looks.
[[gnu::noinline]] Texts recursive(int depth) {
  Texts texts = depth == 0 ? from_here() : recursive(depth - 1);
  asm volatile("" ::: "memory");
  return texts;
}

[[gnu::noinline]] Texts through_a_function_object() {
  const std::function<Texts()> call = [] { return from_here(); };
  Texts texts = call();
  asm volatile("" ::: "memory");
  return texts;
}

[[gnu::noinline]] Texts on_another_thread() {
  Texts texts;
  std::thread thread([&texts] { texts = from_here(); });
  thread.join();
  return texts;
}

[[gnu::noinline]] Texts short_excerpt() {
  Texts texts = from_here(2);
  asm volatile("" ::: "memory");
  return texts;
}

}  // namespace call_sites

namespace {

TEST(EventLogCallStack, KeptTextIsTheUnwindersText) {
  struct Case {
    const char* name;
    call_sites::Texts (*call)();
    const char* first_frame;
  };
  const Case cases[] = {
      {"direct", [] { return call_sites::from_here(); }, "call_sites::from_here(int)"},
      {"three deep", call_sites::first, "call_sites::from_here(int)"},
      {"recursion", [] { return call_sites::recursive(40); }, "call_sites::from_here(int)"},
      {"function object", call_sites::through_a_function_object, "call_sites::from_here(int)"},
      {"another thread", call_sites::on_another_thread, "call_sites::from_here(int)"},
      {"two frames", call_sites::short_excerpt, "call_sites::from_here(int)"},
  };
  for (const auto& c : cases) {
    // On a thread of its own, whose every frame up to the thread's start keeps its frame
    // pointer (the test framework's own code may not), twice, so the second round finds
    // every path kept.
    for (int round = 0; round < 2; ++round) {
      call_sites::Texts texts;
      std::thread([&] { texts = c.call(); }).join();
      ASSERT_EQ(texts.kept.size(), 3U);
      EXPECT_TRUE(texts.found_afresh.starts_with(c.first_frame)) << c.name << texts.found_afresh;
      std::string json;
      circle::eventlog::format::append_json_string(json, texts.found_afresh);
      for (std::size_t i = 0; i < texts.kept.size(); ++i) {
        EXPECT_EQ(texts.kept[i], texts.found_afresh) << c.name << " round " << round;
        EXPECT_EQ(texts.kept_json[i], json) << c.name << " round " << round;
      }
    }
  }
  // The two texts differ where the paths do.
  EXPECT_NE(call_sites::first().found_afresh, call_sites::from_here().found_afresh);
  const std::string two = call_sites::short_excerpt().kept[0];
  EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 1) << two;
}

}  // namespace
