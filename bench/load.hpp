// A closed-loop load for the benchmarks: a number of clients, each sending one request at a time
// and the next when its answer is in, with the latency of each. Header only.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dossierxml::bench {

struct Load {
    int done = 0;
    int failed = 0;  // not a 200, or not the expected answer
    double seconds = 0;
    std::vector<double> ms;  // latency of each request, sorted

    double per_second() const { return done / seconds; }
    double median_ms() const { return ms.empty() ? 0 : ms[ms.size() / 2]; }
};

// `clients` threads each sending one request at a time (`one` returns whether its answer was
// right) for as long as `take` grants another.
inline Load drive(int clients, const std::function<bool()>& take,
                  const std::function<bool()>& one) {
    Load load;
    std::mutex mutex;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&] {
            std::vector<double> ms;
            int failed = 0;
            while (take()) {
                const auto t0 = std::chrono::steady_clock::now();
                failed += one() ? 0 : 1;
                ms.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count());
            }
            std::lock_guard lock(mutex);
            load.ms.insert(load.ms.end(), ms.begin(), ms.end());
            load.failed += failed;
        });
    }
    for (auto& t : threads)
        t.join();
    load.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    load.done = static_cast<int>(load.ms.size());
    std::sort(load.ms.begin(), load.ms.end());
    return load;
}

// A `take` that grants `count` requests in all, whichever client asks.
inline std::function<bool()> count_of(int count) {
    auto next = std::make_shared<std::atomic<int>>(0);
    return [next, count] { return next->fetch_add(1) < count; };
}

}  // namespace dossierxml::bench
