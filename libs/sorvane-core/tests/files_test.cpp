/*
 * Exercises the descriptor and file helpers against real pipes, FIFOs and files. The fixture gives
 * a test its own folder and points TMPDIR at it, so what TempFile::create makes lands there and
 * can be looked for afterwards. The tests follow ownership through moves, closes and scope ends,
 * and compare failures as errno values, except for replace_file_atomically, which reports the
 * system's text.
 */
#include "sorvane/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sorvane_test/scoped_env.hpp"
#include "sorvane_test/temp_dir.hpp"

namespace sorvane_core {
namespace {

namespace fs = std::filesystem;

// F_GETFD fails on a closed descriptor. Ask right after the close: the system reuses numbers, so a
// later open could make the same one valid again.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The iterator's order is unspecified, so comparing the result with a fixed list works only while
// at most one entry is expected.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

// Every test makes its files in its own folder, named by TMPDIR.
class Files : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running without its folder.
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

    // Must stay declared before tmpdir_, whose initialiser reads dir_.path(): members are built in
    // declaration order.
    sorvane_test::TempDir dir_{"sorvane-files"};
    sorvane_test::ScopedEnv tmpdir_{"TMPDIR", dir_.path().string()};
};

TEST_F(Files, UniqueFdClosesOnceAndMovesOwnership) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    {
        UniqueFd read_end(fds[0]);
        UniqueFd moved(std::move(read_end));
        EXPECT_FALSE(read_end);
        EXPECT_EQ(moved.get(), fds[0]);
        UniqueFd write_end(fds[1]);
        EXPECT_TRUE(write_end.close());
        EXPECT_FALSE(is_open(fds[1]));
        EXPECT_EQ(write_end.get(), -1);
        EXPECT_TRUE(write_end.close());  // a second close does nothing
        // Closing the write end must not touch the read end, which moved owns until the block
        // ends.
        EXPECT_TRUE(is_open(fds[0]));
    }
    EXPECT_FALSE(is_open(fds[0]));
}

TEST(PollTimeout, CountsMillisecondsAndNeverGoesBelowZeroOrPastAnInt) {
    using namespace std::chrono_literals;
    // Time passes between this reading and the call, so the ten-minute case accepts up to one
    // second less than 600,000 ms.
    const auto now = std::chrono::steady_clock::now();
    struct Case {
        const char* name;
        std::chrono::steady_clock::time_point deadline;
        int low, high;
    };
    // A hundred years is about 3.15e12 ms, far above INT_MAX (2,147,483,647), so a plain narrowing
    // to int would give a wrong timeout; the result has to stop at INT_MAX.
    const Case cases[] = {
        {"passed long ago", now - 1h, 0, 0},
        {"ten minutes away", now + 10min, 599'000, 600'000},
        {"further than poll can count", now + std::chrono::hours(24 * 365 * 100), INT_MAX, INT_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int timeout = poll_timeout(c.deadline);
        EXPECT_GE(timeout, c.low);
        EXPECT_LE(timeout, c.high);
    }
}

TEST_F(Files, WriteAllAndReadAllCarryEveryByte) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    // The length is given because a string built from the bare literal would stop at the NUL: 3 +
    // 1 + 3 = 7 bytes.
    const std::string text("one\0two", 7);
    const std::vector<std::uint8_t> bytes = {0xFF, 0x00, 0x80};
    ASSERT_TRUE(write_all(write_end.get(), text));
    ASSERT_TRUE(write_all(write_end.get(), bytes));
    // Reading to the end needs end-of-file, which a pipe gives only once its write end is closed;
    // left open, read_all would wait here.
    ASSERT_TRUE(write_end.close());
    const auto read = read_all(read_end.get(), 100);
    ASSERT_TRUE(read);
    // The zero byte is added as a one-character string, since appending "\0" as a C string would
    // add nothing.
    EXPECT_EQ(*read, text + "\xFF" + std::string(1, '\0') + "\x80");

    EXPECT_EQ(write_all(-1, text), std::unexpected(EBADF));
}

TEST_F(Files, ReadFileRefusesWhatItCannotOrShouldNotRead) {
    write(dir_ / "five", "12345");
    fs::create_directory(dir_ / "folder");
    struct Case {
        const char* name;
        fs::path path;
        std::size_t limit;
        std::expected<std::string, int> expected;
    };
    // The limit is inclusive: five bytes pass with limit 5 and give EFBIG with limit 4. The table
    // holds only paths, so "empty" and "fifo" can be made after it, as long as that is before the
    // loop.
    const Case cases[] = {
        {"whole file", dir_ / "five", 5, "12345"},
        {"one byte past the limit", dir_ / "five", 4, std::unexpected(EFBIG)},
        {"empty file", dir_ / "empty", 0, ""},
        {"folder", dir_ / "folder", 100, std::unexpected(EISDIR)},
        {"missing", dir_ / "missing", 100, std::unexpected(ENOENT)},
        // A FIFO would wait for a writer and a device never ends: refused at once.
        {"FIFO", dir_ / "fifo", 100, std::unexpected(ENODEV)},
        {"device", "/dev/zero", 100, std::unexpected(ENODEV)},
    };
    write(dir_ / "empty", "");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_file(c.path, c.limit), c.expected);
    }

    // Not a regular file: no size to check first, so the limit is checked while reading.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    // Ten bytes fit in the pipe's buffer, so this write finishes although nobody is reading yet.
    ASSERT_TRUE(write_all(write_end.get(), std::string(10, 'x')));
    ASSERT_TRUE(write_end.close());
    EXPECT_EQ(read_all(read_end.get(), 9), std::unexpected(EFBIG));
}

TEST_F(Files, TempFolderIsTmpdirElseTmp) {
    struct Case {
        const char* tmpdir;
        const char* expected;
    };
    // Trailing slashes are dropped, but "/" stays the root, and an empty variable counts as unset.
    const Case cases[] = {{"/var/spool/x", "/var/spool/x"}, {"/var/spool/x//", "/var/spool/x"}, {"/", "/"}, {"", "/tmp"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tmpdir);
        const sorvane_test::ScopedEnv env("TMPDIR", c.tmpdir);
        EXPECT_EQ(temp_folder(), fs::path(c.expected));
    }
    ::unsetenv("TMPDIR");
    EXPECT_EQ(temp_folder(), fs::path("/tmp"));
}

TEST_F(Files, TempFileIsPrivateAndGoesWhenDropped) {
    fs::path path;
    {
        auto temp = TempFile::create("sorvane-test-", ".pdf");
        ASSERT_TRUE(temp) << temp.error();
        path = temp->path();
        EXPECT_EQ(path.parent_path(), dir_.path());
        const std::string name = path.filename().string();
        // Only the length is compared: the six X's hold the place of the characters that vary from
        // file to file.
        ASSERT_EQ(name.size(), std::string("sorvane-test-XXXXXX.pdf").size());
        EXPECT_TRUE(name.starts_with("sorvane-test-"));
        EXPECT_TRUE(name.ends_with(".pdf"));
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so
        // 0600 is compared exactly.
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(::fcntl(temp->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

        ASSERT_TRUE(write_all(temp->fd(), "%PDF"));
        // Copied first, because finish() closes the descriptor and fd() then gives -1, which would
        // leave nothing to test.
        const int fd = temp->fd();
        ASSERT_TRUE(temp->finish());
        EXPECT_FALSE(is_open(fd));
        EXPECT_EQ(temp->fd(), -1);
        EXPECT_EQ(read_file(path, 10), "%PDF");

        // Moving hands the file on; the moved-from object removes nothing.
        TempFile moved = std::move(*temp);
        EXPECT_EQ(moved.path(), path);
        EXPECT_TRUE(temp->path().empty());
    }
    // moved and temp have both been destroyed by now; the file goes with moved, its last owner.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(entries(dir_.path()).empty());
}

TEST_F(Files, TempFileNamesDoNotCollideAndFailuresAreErrno) {
    auto first = TempFile::create("same-", "");
    auto second = TempFile::create("same-", "");
    ASSERT_TRUE(first && second);
    // Both objects are still alive, so two files with the same prefix exist side by side.
    EXPECT_NE(first->path(), second->path());

    const sorvane_test::ScopedEnv missing("TMPDIR", (dir_ / "missing").string());
    const auto failed = TempFile::create("x-", "");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), ENOENT);
}

TEST_F(Files, KeptTempFileStays) {
    fs::path path;
    {
        auto temp = TempFile::create_in(dir_.path(), ".settings.json.", "");
        ASSERT_TRUE(temp);
        path = temp->path();
        // Without this call the file would go at the end of the block, as in
        // TempFileIsPrivateAndGoesWhenDropped.
        temp->keep();
    }
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(Files, ReplaceFileAtomicallyLeavesOnlyTheNewContent) {
    const fs::path target = dir_ / "settings.json";
    write(target, "old");
    EXPECT_TRUE(replace_file_atomically(target, "new", 0640));
    EXPECT_EQ(read_file(target, 100), "new");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    // One entry also shows that no temporary file is left beside the target.
    EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"settings.json"});

    // A folder that does not exist: the error is the system's text, and nothing is made.
    const auto refused = replace_file_atomically(dir_ / "missing" / "settings.json", "new", 0644);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "No such file or directory");
}

}  // namespace
}  // namespace sorvane_core
