#pragma once
// Commands driven through the real dispatcher, with fake lpstat, lp and xdg-open ALONE on PATH
// (a forgotten fake fails, it never reaches a real spooler or browser), a private HOME and a
// private TMPDIR for every test.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "sorvane_test/fake_tools.hpp"
#include "sorvane_test/scoped_env.hpp"
#include "sorvane/base64.hpp"
#include "sorvane/desk.hpp"

namespace sorvane_desk_lib::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

using sorvane_test::read_file;

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }
inline std::string b64(std::string_view text) { return sorvane_core::base64_encode(bytes_of(text)); }

// Sets or unsets an environment variable for the life of the object.
class EnvOverride {
public:
    EnvOverride(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value) ::setenv(name, value, 1); else ::unsetenv(name);
    }
    ~EnvOverride() {
        if (had_) ::setenv(name_.c_str(), old_.c_str(), 1); else ::unsetenv(name_.c_str());
    }
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    std::string name_, old_;
    bool had_ = false;
};

class DeskCommands : public sorvane_test::FakeToolsOnPath {
protected:
    void SetUp() override {
        FakeToolsOnPath::SetUp();
        home_ = root_ / "home";
        fs::create_directories(home_);
        home_env_.emplace("HOME", home_.c_str());
        xdg_env_.emplace();
        ids_env_.emplace("TQ418_EXTENSION_IDS", nullptr);
        app_.executable = root_ / "app" / "sorvane-desk";
        app_.choose_file = [this] { return chosen_; };
    }
    void TearDown() override {
        ids_env_.reset();
        xdg_env_.reset();
        home_env_.reset();
        FakeToolsOnPath::TearDown();
    }

    std::expected<ordered_json, std::string> call(std::string_view command, const json& args = json::object()) {
        return dispatch(app_, command, args);
    }
    // As call, with the outside programs run by `runner` (short deadlines, for one).
    std::expected<ordered_json, std::string> call_with(const sorvane_cups::CommandRunner& runner,
                                                       std::string_view command, const json& args = json::object()) {
        return dispatch(app_, runner, command, args);
    }
    // The result of a call that must succeed (a failure is reported and gives null).
    ordered_json ok(std::string_view command, const json& args = json::object()) {
        auto answer = call(command, args);
        EXPECT_TRUE(answer) << command << ": " << answer.error();
        return answer ? *answer : ordered_json(nullptr);
    }
    // The message of a call that must fail.
    std::string error(std::string_view command, const json& args = json::object()) {
        auto answer = call(command, args);
        EXPECT_FALSE(answer) << command << " answered " << answer->dump();
        return answer ? std::string() : answer.error();
    }

    // lpstat answers `-v` with `devices` and `-l -p QUEUE` with `status`, each as given.
    void fake_lpstat(const std::string& devices, const std::string& status) {
        std::ofstream(root_ / "lpstat-v.txt", std::ios::binary) << devices;
        std::ofstream(root_ / "lpstat-p.txt", std::ios::binary) << status;
        add_tool("lpstat", "if [ \"$1\" = \"-v\" ]; then exec /bin/cat '" + (root_ / "lpstat-v.txt").string() +
                               "'; fi\nexec /bin/cat '" + (root_ / "lpstat-p.txt").string() + "'");
    }
    // One USB queue "Zebra_ZD421" that reports itself idle and enabled.
    void fake_idle_zebra() {
        fake_lpstat("device for Zebra_ZD421: usb://Zebra%20Technologies/ZTC%20ZD421-203dpi%20ZPL\n",
                    "printer Zebra_ZD421 is idle.  enabled since Mon 10:00\n\tAlerts: none\n");
    }
    // lp keeps its arguments (one a line) and a copy of the file it was given; `exit_status`
    // other than 0 makes it fail after printing `message` on stderr.
    void fake_lp(int exit_status = 0, const std::string& message = "") {
        add_tool("lp", "printf '%s\\n' \"$@\" >> '" + lp_args_path().string() + "'\n"
                       "for last; do :; done\n/bin/cp \"$last\" '" + lp_payload_path().string() + "'\n" +
                       (exit_status == 0 ? "echo 'request id is Zebra_ZD421-7 (1 file(s))'\n"
                                         : "echo '" + message + "' >&2\n") +
                       "exit " + std::to_string(exit_status));
    }
    fs::path lp_args_path() const { return root_ / "lp-args.txt"; }
    fs::path lp_payload_path() const { return root_ / "lp-payload.zpl"; }
    std::vector<std::string> lp_args() const { return lines_of(lp_args_path()); }
    std::string lp_payload() const { return sorvane_test::read_file(lp_payload_path()); }

    fs::path log_path() const { return home_ / ".local" / "state" / "sorvane" / "sorvane-app.log"; }
    // The log's messages, each line's time stamp checked and taken off.
    std::vector<std::string> log_messages() const {
        std::vector<std::string> out;
        for (const auto& line : lines_of(log_path())) {
            const auto space = line.find(' ');
            EXPECT_NE(space, std::string::npos) << line;
            const std::string stamp = line.substr(0, space);
            EXPECT_TRUE(!stamp.empty() && stamp.find_first_not_of("0123456789") == std::string::npos) << line;
            const auto now = std::time(nullptr);
            EXPECT_LE(std::abs(std::stoll(stamp) - static_cast<long long>(now)), 60) << line;
            out.push_back(line.substr(space + 1));
        }
        return out;
    }

    fs::path cache() const { return home_ / ".cache" / "sorvane"; }
    fs::path settings_file() const { return home_ / ".config" / "sorvane" / "settings.json"; }
    std::vector<std::string> cache_entries() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(cache(), ec)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    static std::vector<std::string> lines_of(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    fs::path home_;
    AppHandle app_;
    std::optional<fs::path> chosen_;

private:
    std::optional<EnvOverride> home_env_, ids_env_;
    std::optional<sorvane_test::ScopedXdgDefaults> xdg_env_;
};

}  // namespace sorvane_desk_lib::testing
