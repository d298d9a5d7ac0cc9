#pragma once
// Waiting on a condition that gives no notice of its own (a window's title, an IPP server's
// state): asked again every `interval` until it holds or `timeout` has passed.

#include <chrono>
#include <functional>
#include <thread>

namespace sorvane_test {

// Whether `done` held before `timeout` passed; it is asked once more at the end.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds interval = std::chrono::milliseconds(100)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(interval);
    }
    return done();
}

}  // namespace sorvane_test
