// One owner per application root on Windows: LockFileEx on the lock file, which another holder
// (another handle, as another process would have) meets as busy, naming the exclusive owner.

#include "platform/files/folder_lock.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace files = platform::files;
namespace fs = std::filesystem;
using files::LockMode;

namespace {

struct Scratch {
    fs::path path = fs::temp_directory_path()
        / ("tolvane-lock-" + std::to_string(GetCurrentProcessId()) + "-"
           + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    ~Scratch() { fs::remove_all(path); }
};

std::string read_file(fs::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}

TEST(windows_folder_lock, who_may_hold_the_folder_beside_whom)
{
    struct Case {
        char const* what;
        LockMode first;
        LockMode second;
        bool second_may_hold;
    };
    std::vector<Case> const cases = {
        {"two readers", LockMode::Shared, LockMode::Shared, true},
        {"a reader beside an owner", LockMode::Exclusive, LockMode::Shared, false},
        {"an owner beside a reader", LockMode::Shared, LockMode::Exclusive, false},
        {"two owners", LockMode::Exclusive, LockMode::Exclusive, false},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.what);
        Scratch scratch;
        auto const folder = scratch.path / "data";
        std::optional<files::FolderLock> first;
        first.emplace(folder, row.first);
        EXPECT_TRUE(fs::is_directory(folder));
        try {
            files::FolderLock second(folder, row.second);
            EXPECT_TRUE(row.second_may_hold);
        } catch (files::FolderBusy const& busy) {
            EXPECT_FALSE(row.second_may_hold);
            EXPECT_NE(std::string(busy.what()).find("está en uso por otro proceso"), std::string::npos) << busy.what();
            // The owner's id is readable while it holds the folder, and names it.
            if (row.first == LockMode::Exclusive) {
                EXPECT_EQ(busy.owner(), std::optional<long>(long(GetCurrentProcessId())));
            } else {
                EXPECT_EQ(busy.owner(), std::nullopt);
            }
        }
        // Once the first lets go the folder is free, and the file names no one.
        first.reset();
        EXPECT_EQ(read_file(files::FolderLock::file_in(folder)), "");
        files::FolderLock again(folder, LockMode::Exclusive);
        EXPECT_EQ(read_file(files::FolderLock::file_in(folder)), std::to_string(GetCurrentProcessId()) + "\n");
    }
}
