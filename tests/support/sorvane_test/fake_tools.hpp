#pragma once
// Fixture for tests that start real processes: a private folder is the ONLY entry on PATH, so a
// forgotten fake gives "No such file or directory" and never reaches a real lpstat or lp. Each
// test also gets its own TMPDIR.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "sorvane_test/file_text.hpp"
#include "sorvane_test/scoped_env.hpp"
#include "sorvane_test/temp_dir.hpp"

namespace sorvane_test {

namespace fs = std::filesystem;

// The lines of a text (a fake tool's record, a script), each without its line feed; an
// unterminated last line counts too.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (auto lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', from)) {
        lines.push_back(text.substr(from, lf - from));
        from = lf + 1;
    }
    if (from < text.size()) lines.push_back(text.substr(from));
    return lines;
}

class FakeToolsOnPath : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        root_ = dir_.path();
        bin_ = root_ / "bin";
        tmp_ = root_ / "tmp";
        work_ = root_ / "work";
        fs::create_directories(bin_);
        fs::create_directories(tmp_);
        fs::create_directories(work_);
        path_.emplace("PATH", bin_.string());
        tmpdir_.emplace("TMPDIR", tmp_.string());
    }

    // Writes an executable /bin/sh script. Only shell built-ins and absolute paths work inside,
    // since PATH holds nothing but the fakes.
    void add_tool(const std::string& name, const std::string& body) {
        const fs::path file = bin_ / name;
        std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }

    // Files in the test's TMPDIR (payload files that were left behind, for instance).
    std::size_t temp_entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(tmp_), fs::directory_iterator()));
    }

private:
    // Made before the variables change and removed after they are restored (members go in
    // reverse order).
    sorvane_test::TempDir dir_{"sorvane-cups-test"};

protected:
    fs::path root_, bin_, tmp_, work_;

private:
    std::optional<sorvane_test::ScopedEnv> path_, tmpdir_;
};

}  // namespace sorvane_test
