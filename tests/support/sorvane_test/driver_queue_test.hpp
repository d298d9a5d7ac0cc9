#pragma once
// A test that installs the system driver into a private cupsd, with a fake socket printer on
// 127.0.0.1 behind it. HOME and TMPDIR point into a fresh folder and the CUPS client's own
// folder is the private cupsd's (lpoptions -d run by root writes HOME/.cups/lpoptions, or
// SERVERROOT/lpoptions in older CUPS: never /root or /etc/cups), and the driver's files are
// held for the test. Without root the test is skipped, except in CI, where it fails.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "sorvane_test/cups_harness.hpp"
#include "sorvane_test/driver_files_guard.hpp"
#include "sorvane_test/scoped_env.hpp"
#include "sorvane_test/temp_dir.hpp"

namespace sorvane_test {

class DriverQueueTest : public ::testing::Test {
protected:
    explicit DriverQueueTest(const std::string& folder_prefix) : home_(folder_prefix) {}

    void SetUp() override {
        SORVANE_REQUIRE_PRIVATE_CUPSD();
        ASSERT_TRUE(home_.ok());
        std::filesystem::create_directory(tmp_);
        guard_ = std::make_unique<DriverFilesGuard>();
        env_.push_back(std::make_unique<ScopedEnv>("HOME", home_.path().string()));
        env_.push_back(std::make_unique<ScopedEnv>("TMPDIR", tmp_.string()));
        // Empty, as good as unset: this system's own files go to their defaults under HOME.
        for (const char* xdg : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
            env_.push_back(std::make_unique<ScopedEnv>(xdg, ""));
        auto server = CupsServer::start();
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        // The private cupsd's own folder: `lpstat -l -p` names each queue's PPD under it, where
        // the install script looks for queues still on the old folder.
        env_.push_back(std::make_unique<ScopedEnv>("CUPS_SERVERROOT", server_->dir().string()));
        auto printer = FakeSocketPrinter::start();
        ASSERT_TRUE(printer) << printer.error();
        printer_ = std::move(*printer);
    }
    void TearDown() override {
        if (HasFailure() && server_) std::cerr << "---- cupsd error_log ----\n" << server_->error_log();
        printer_.reset();
        server_.reset();
        env_.clear();
        guard_.reset();
    }

    TempDir home_;
    std::filesystem::path tmp_ = home_.path() / "tmp";
    std::unique_ptr<DriverFilesGuard> guard_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    std::unique_ptr<CupsServer> server_;
    std::unique_ptr<FakeSocketPrinter> printer_;
};

}  // namespace sorvane_test
