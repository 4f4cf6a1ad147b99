#pragma once
// Counts the samples that are between the intake's end-flag test and the end
// of their routing, so that finishing can wait for them to leave before it
// marks the inputs finished. Entering and leaving never wait; each thread
// counts on a cache line of its own (one of a few stripes), so the sample
// threads do not contend.
//
// Ordering: enter() and the end flag are sequentially consistent. A sample
// either sees the flag set and leaves, or finishing sees it counted and waits.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

class SamplesInFlight {
 public:
  void enter() { stripe().fetch_add(1, std::memory_order_seq_cst); }
  void leave() { stripe().fetch_sub(1, std::memory_order_release); }

  // Returns once no sample is inside; call after setting the end flag.
  void waitUntilNoneInside() {
    while (inside() > 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }

 private:
  static constexpr size_t kStripes = 8;
  struct alignas(64) Stripe {
    std::atomic<int64_t> count{0};
  };

  std::atomic<int64_t>& stripe() {
    static std::atomic<size_t> nextThread{0};
    thread_local size_t index = nextThread.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return _stripes[index].count;
  }
  int64_t inside() {
    int64_t total = 0;
    for (auto& s : _stripes) total += s.count.load(std::memory_order_seq_cst);
    return total;
  }

  std::array<Stripe, kStripes> _stripes;
};
