// Requests answered in-process, with fake outside programs alone on PATH.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "sorvane_test/fake_tools.hpp"
#include "sorvane/native_host.hpp"
#include "sorvane/version.hpp"
#include "sorvane_test/scoped_env.hpp"

namespace sorvane_native_host {
namespace {

namespace fs = std::filesystem;

class Requests : public sorvane_test::FakeToolsOnPath {
protected:
    void SetUp() override {
        FakeToolsOnPath::SetUp();
        fs::create_directories(root_ / "home");
        home_.emplace("HOME", (root_ / "home").string());
    }
    void TearDown() override { home_.reset(); }

private:
    std::optional<sorvane_test::ScopedEnv> home_;
};

TEST_F(Requests, ACheckOnACupsThatNeverAnswersEndsWithTheToolsName) {
    // CUPS waiting on an unreachable server: lpstat never answers.
    add_tool("lpstat", "exec /bin/sleep 60");
    const sorvane_cups::SystemRunner runner(sorvane_cups::ToolDeadlines{.query = std::chrono::milliseconds(300)});
    const json reply = handle_request({{"command", "checkPrinter"}, {"printer", "Zebra"}}, runner);
    EXPECT_EQ(reply, (json{{"ok", false},
                           {"helperOk", true},
                           {"version", sorvane_core::version},
                           {"printers", json::array()},
                           {"error", "Could not run lpstat -v: lpstat did not answer within 300 milliseconds."}}));
    EXPECT_EQ(handle_request({{"command", "listPrinters"}}, runner),
              (json{{"ok", false}, {"error", "Could not run lpstat -v: lpstat did not answer within 300 milliseconds."}}));
}

TEST_F(Requests, ARequestThatIsNoObjectOrNamesNoCommandIsToldSo) {
    const std::string not_object = "A request must be a JSON object with a \"command\" member.";
    const std::string no_name = "A request must name its \"command\" as a string.";
    struct Case { const char* name; json request; std::string expected; };
    const Case cases[] = {
        {"an array", json::array({{{"command", "ping"}}}), not_object},
        {"a string", "ping", not_object},
        {"null", nullptr, not_object},
        {"a number", 7, not_object},
        {"no command", json{{"printer", "Zebra"}}, no_name},
        {"a numeric command", json{{"command", 1}}, no_name},
        {"an empty object", json::object(), no_name},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(handle_request(c.request, sorvane_cups::SystemRunner{}), (json{{"ok", false}, {"error", c.expected}}));
    }
}

}  // namespace
}  // namespace sorvane_native_host
