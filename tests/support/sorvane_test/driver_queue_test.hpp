#pragma once
// A test that installs the system driver into a private cupsd, with a fake socket printer on
// 127.0.0.1 behind it. HOME, TMPDIR and the CUPS client's own folder point into a fresh folder
// (lpoptions -d run by root writes HOME/.cups/lpoptions, or SERVERROOT/lpoptions in older
// CUPS: never /root or /etc/cups), and /Library/Printers/Sorvane is held for the test. Without
// root the test is skipped, except in CI, where it fails.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "sorvane_test/cups_harness.hpp"
#include "sorvane_test/library_printers_guard.hpp"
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
        std::filesystem::create_directory(client_root_);
        guard_ = std::make_unique<LibraryPrintersGuard>();
        env_.push_back(std::make_unique<ScopedEnv>("HOME", home_.path().string()));
        env_.push_back(std::make_unique<ScopedEnv>("TMPDIR", tmp_.string()));
        env_.push_back(std::make_unique<ScopedEnv>("CUPS_SERVERROOT", client_root_.string()));
        auto server = CupsServer::start();
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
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
    std::filesystem::path client_root_ = home_.path() / "cups-client";
    std::unique_ptr<LibraryPrintersGuard> guard_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    std::unique_ptr<CupsServer> server_;
    std::unique_ptr<FakeSocketPrinter> printer_;
};

}  // namespace sorvane_test
