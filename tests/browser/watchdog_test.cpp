// The watchdog's decision and its measure of a process tree.

#include "browser/watchdog.hpp"
#include "platform/webdriver/process_memory.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(restart_reason, memory_over_the_limit_first_then_time_at_the_limit)
{
    struct Case {
        long long memory_mb;
        double hours;
        std::optional<double> restart_hours;
        char const* reason;
    };
    for (auto const& [memory, hours, restart_hours, reason] : std::to_array<Case>({
             {2048, 23.9, 24, ""},
             {2049, 1, 24, "memoria: 2049 MB usados, el límite es 2048 MB (browser.max_memory_mb)"},
             {100, 24, 24, "tiempo: 24.00 h en marcha, el límite es 24.00 h (browser.restart_hours)"},
             {3000, 30, 24, "memoria: 3000 MB usados, el límite es 2048 MB (browser.max_memory_mb)"},
             // Without browser.restart_hours (the default) age never restarts the browser; memory does.
             {100, 10000, std::nullopt, ""},
             {2049, 10000, std::nullopt, "memoria: 2049 MB usados, el límite es 2048 MB (browser.max_memory_mb)"},
         }))
        EXPECT_EQ(browser::restart_reason(memory, hours, 2048, restart_hours).value_or(""), reason)
            << memory << " MB " << hours << " h";
}

TEST(process_memory, a_tree_counts_its_children_and_their_memory)
{
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // A child that touches 64 MB of its own, then waits to be ended.
        std::vector<char> block(64 << 20, 1);
        for (std::size_t i = 0; i < block.size(); i += 4096)
            static_cast<char volatile&>(block[i]) = char(1 + i % 7);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    auto const tree = platform::webdriver::process_tree(::getpid());
    EXPECT_NE(std::find(tree.begin(), tree.end(), child), tree.end());
    EXPECT_GE(platform::webdriver::pss_kb(child), 60 * 1024);
    // The test program alone holds a few MB: the tree's figure includes the child's 64 MB. (Shared
    // pages' shares move as other processes map the same libraries, so no exact sum.)
    EXPECT_GE(platform::webdriver::tree_pss_kb(::getpid()), 61 * 1024);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(platform::webdriver::pss_kb(child), 0);
    EXPECT_TRUE(platform::webdriver::process_tree(child).empty());
}

}
