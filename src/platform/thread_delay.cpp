/*
 * Sleeps the calling thread for the milliseconds given in FIGSPLIT_THREAD_DELAY_MS, which is read
 * once, on the first call, and kept for the process.
 */
#include "platform/thread_delay.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace figsplit {

void delayThreadForTests() {
    static const long milliseconds = [] {
        const char* text = std::getenv("FIGSPLIT_THREAD_DELAY_MS");
        return text != nullptr ? std::strtol(text, nullptr, 10) : 0L;
    }();
    // Text that does not parse reads as 0, so only values from 1 to 10000 cause a sleep.
    if (milliseconds > 0 && milliseconds <= 10'000)
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace figsplit
