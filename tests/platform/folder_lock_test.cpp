// The lock that makes one process the owner of an application root's data folder.

#include "platform/files/folder_lock.hpp"
#include "platform/process/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

namespace {

namespace fs = std::filesystem;
using platform::files::FolderBusy;
using platform::files::FolderLock;
using platform::files::LockMode;

struct Scratch {
    fs::path root = fs::temp_directory_path() / ("folder_lock_test_" + std::to_string(::getpid()));
    fs::path data = root / "data";
    Scratch() { fs::remove_all(root); }
    ~Scratch() { fs::remove_all(root); }
};

fs::perms permissions_of(fs::path const& path)
{
    return fs::status(path).permissions() & fs::perms::all;
}

// The second lock's fate while the first is held: nothing when it was granted, else the owner the
// refusal named (0 for none).
std::optional<long> second_attempt(fs::path const& folder, LockMode mode)
{
    try {
        FolderLock second(folder, mode);
        return std::nullopt;
    } catch (FolderBusy const& busy) {
        EXPECT_NE(std::string(busy.what()).find(folder.string()), std::string::npos) << busy.what();
        return busy.owner().value_or(0);
    }
}

}

TEST(folder_lock, who_may_hold_the_folder_beside_whom)
{
    // flock belongs to the open file, so two locks of one process meet as two processes would.
    struct Case {
        LockMode first;
        LockMode second;
        std::optional<long> refused_naming;
    };
    long const self = ::getpid();
    for (auto const& [first, second, refused_naming] : std::to_array<Case>({
             {LockMode::Exclusive, LockMode::Exclusive, self},
             {LockMode::Exclusive, LockMode::Shared, self},
             {LockMode::Shared, LockMode::Exclusive, 0},
             {LockMode::Shared, LockMode::Shared, std::nullopt},
         })) {
        Scratch scratch;
        FolderLock held(scratch.data, first);
        EXPECT_EQ(second_attempt(scratch.data, second), refused_naming)
            << int(first) << " then " << int(second);
    }
}

TEST(folder_lock, the_folder_is_free_again_once_the_owner_is_gone_and_the_file_names_no_one)
{
    Scratch scratch;
    {
        FolderLock held(scratch.data, LockMode::Exclusive);
        EXPECT_TRUE(platform::files::holds_exclusive_lock());
    }
    EXPECT_FALSE(platform::files::holds_exclusive_lock());
    std::ifstream file(FolderLock::file_in(scratch.data));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "");
    FolderLock again(scratch.data, LockMode::Exclusive);
}

TEST(folder_lock, a_killed_owner_releases_it_and_no_child_keeps_it)
{
    Scratch scratch;
    // Another process takes the folder, then starts a long-lived child of its own and is killed.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        ::close(ready[0]);
        try {
            FolderLock held(scratch.data, LockMode::Exclusive);
            pid_t const child = platform::process::spawn({"sleep", "30"}, {});
            (void)!::write(ready[1], &child, sizeof child);
            ::pause();
        } catch (...) {
        }
        ::_exit(3);
    }
    ::close(ready[1]);
    pid_t child = 0;
    ASSERT_EQ(::read(ready[0], &child, sizeof child), ssize_t(sizeof child));
    ::close(ready[0]);

    EXPECT_EQ(second_attempt(scratch.data, LockMode::Exclusive), long(owner));
    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
    // The sleep it started still runs, and holds nothing.
    ASSERT_EQ(::kill(child, 0), 0);
    EXPECT_FALSE(second_attempt(scratch.data, LockMode::Exclusive).has_value());
    ::kill(child, SIGKILL);
}

TEST(folder_lock, the_folder_and_the_lock_file_are_the_users_alone_whatever_the_umask)
{
    Scratch scratch;
    auto const old_mask = ::umask(0);
    {
        FolderLock held(scratch.data, LockMode::Exclusive);
        EXPECT_EQ(permissions_of(scratch.data), fs::perms::owner_all);
        EXPECT_EQ(permissions_of(held.file()), fs::perms::owner_read | fs::perms::owner_write);
    }
    // A folder an earlier run left open to all is closed again.
    fs::permissions(scratch.data, fs::perms(0755));
    {
        FolderLock held(scratch.data, LockMode::Shared);
        EXPECT_EQ(permissions_of(scratch.data), fs::perms::owner_all);
    }
    ::umask(old_mask);
}
