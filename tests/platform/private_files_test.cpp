/*
 * Checks the private-file helpers in a scratch folder: a written file replaces the old one whole
 * with its exact bytes, ends up owner-only and leaves no other entry behind, and a missing folder
 * gives a Spanish error. New folders are made private one level at a time, existing ones keep
 * their mode, and private temporaries get distinct hidden names.
 */
#include "platform/files/private_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

// Members initialise in order: a folder named by the process id so parallel runs don't collide,
// then a umask of 022 so files and folders the test makes itself come out 0644 and 0755; the
// destructor restores the mask.
struct Scratch {
    fs::path path = fs::temp_directory_path() / ("private_files_test_" + std::to_string(::getpid()));
    mode_t old_mask = ::umask(022);
    Scratch()
    {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Scratch()
    {
        ::umask(old_mask);
        fs::remove_all(path);
    }
};

fs::perms permissions_of(fs::path const& path)
{
    // Masked to the nine permission bits so set-id and sticky bits never affect the comparison.
    return fs::status(path).permissions() & fs::perms::all;
}

std::string read_file(fs::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    // Binary mode keeps the 0x89 byte and the embedded NUL of the written data.
    return std::string(std::istreambuf_iterator<char>(file), {});
}

}

namespace {

#ifdef _WIN32
// Windows keeps no owner, group and other bits: a private file is one that the user's default
// access rules of the folder cover, which the library reports as 0666 (not read-only), and 0777
// for a folder.
fs::perms const readable_by_all = fs::perms(0666);
fs::perms const open_folder = fs::perms(0777);
fs::perms const private_file = fs::perms(0666);
fs::perms const private_folder = fs::perms(0777);
#else
fs::perms const readable_by_all = fs::perms(0644);
fs::perms const open_folder = fs::perms(0755);
fs::perms const private_file = fs::perms::owner_read | fs::perms::owner_write;
fs::perms const private_folder = fs::perms::owner_all;
#endif

}

TEST(private_files, a_written_file_replaces_the_old_one_whole_and_is_the_users_only)
{
    Scratch scratch;
    auto const file = scratch.path / "qr-2026-12.png";
    std::ofstream(file) << "captura anterior, legible por todos";
    ASSERT_EQ(permissions_of(file), readable_by_all);

    // The length 10 keeps the NUL: 4 header bytes, the NUL, then 5 letters; built from the bare
    // literal the string would stop after 4 bytes.
    platform::files::write_private_file(file, std::string("\x89PNG\0nueva", 10));

    EXPECT_EQ(read_file(file), std::string("\x89PNG\0nueva", 10));
    EXPECT_EQ(permissions_of(file), private_file);
    // Exactly one entry shows that no temporary file was left next to the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path), fs::directory_iterator()), 1);

    // A folder that is not there: a Spanish error naming the file, and nothing written.
    try {
        platform::files::write_private_file(scratch.path / "falta" / "qr.png", "x");
        ADD_FAILURE() << "written";
    } catch (std::runtime_error const& e) {
        // rfind from position 0 is a starts-with test on the message.
        EXPECT_EQ(std::string(e.what()).rfind("No se pudo guardar " + (scratch.path / "falta" / "qr.png").string(), 0), 0u)
            << e.what();
    }
}

TEST(private_files, folders_are_created_private_one_by_one_and_existing_ones_are_left_alone)
{
    Scratch scratch;
    fs::create_directories(scratch.path / "existente");
    fs::permissions(scratch.path / "existente", fs::perms(0755));

    EXPECT_TRUE(platform::files::create_private_directories(scratch.path / "existente" / "a" / "b"));
    // False here because every level of this path exists after the call above.
    EXPECT_FALSE(platform::files::create_private_directories(scratch.path / "existente" / "a"));

    EXPECT_EQ(permissions_of(scratch.path / "existente"), open_folder);
    EXPECT_EQ(permissions_of(scratch.path / "existente" / "a"), private_folder);
    EXPECT_EQ(permissions_of(scratch.path / "existente" / "a" / "b"), private_folder);

    auto const temporary = platform::files::create_private_temporary(scratch.path, "descarga", ".jpg");
    EXPECT_EQ(temporary.parent_path(), scratch.path);
    // The name starts with a dot and the given stem, and the second call below must give a
    // different name.
    EXPECT_EQ(temporary.filename().string().rfind(".descarga-", 0), 0u) << temporary;
    EXPECT_EQ(temporary.extension(), ".jpg");
    EXPECT_EQ(permissions_of(temporary), private_file);
    EXPECT_NE(platform::files::create_private_temporary(scratch.path, "descarga", ".jpg"), temporary);
}
