/*
 * Checks the C++ and JavaScript halves of the desktop bridge against each other. The bridge script
 * runs for real in node, one fresh process per call, so the call under test gets id 1 and the
 * reply script for id 1 settles it. The harness output comes back as JSON lines: what was posted
 * first, how the promise ended last. The tests of the reply text and of argument decoding need no
 * node and compare the C++ results directly.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bridge.hpp"
#include "sorvane_test/run_program.hpp"
#include "sorvane_test/temp_dir.hpp"

namespace {

using Answer = std::expected<nlohmann::ordered_json, std::string>;

// Runs the bridge script in node with a stand-in for WebKit's message channel: the page calls
// sorvaneInvoke(<call_js>), the reply script for call 1 runs, and every line the harness prints
// comes back as JSON ({posted}, then {ok} or {error, isError}).
std::vector<nlohmann::json> run_in_node(const std::string& call_js, const Answer& answer) {
    sorvane_test::TempDir dir("sorvane-bridge");
    const std::string program = R"JS(
const posted = [];
globalThis.window = globalThis;
window.webkit = { messageHandlers: { sorvaneBridge: { postMessage(m) { posted.push(m); } } } };
)JS" + sorvane_desk_shell::bridge_script() + R"JS(
(async () => {
  const pending = window.sorvaneInvoke()JS" + call_js + R"JS();
  for (const m of posted) console.log(JSON.stringify({ posted: m }));
  )JS" + sorvane_desk_shell::reply_script(1, answer) + R"JS(
  try {
    const value = await pending;
    console.log(JSON.stringify({ ok: value }));
  } catch (e) {
    console.log(JSON.stringify({ error: e.message, isError: e instanceof Error }));
  }
})();
)JS";
    const auto script = dir / "harness.js";
    // The unnamed stream closes at the end of this statement, so the whole script is written
    // before node reads it.
    std::ofstream(script) << program;
    const auto run = sorvane_test::run_program({SORVANE_NODE, script.string()});
    // ASSERT_EQ needs a function returning void, so a failed run carries on here and the callers
    // check the line count before they index.
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<nlohmann::json> lines;
    std::istringstream out(run.out);
    for (std::string line; std::getline(out, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

TEST(Bridge, PostsTheCommandAndItsArgumentsAsJsonText) {
    struct Case { const char* name; const char* call; const char* args_json; };
    // Arguments that are left out or null are posted as "{}", while an array keeps its own JSON
    // text. The args are compared as a string, so spacing and key order count.
    const Case cases[] = {
        {"object", R"("render_pdf_page", { path: "/tmp/a b.pdf", pageIndex: -1 })",
         R"({"path":"/tmp/a b.pdf","pageIndex":-1})"},
        {"left out", R"("bootstrap_state")", "{}"},
        {"null", R"("open_help_url", null)", "{}"},
        {"not an object", R"("save_custom_label", [1, "x"])", R"([1,"x"])"},
        {"command made text", R"(42, {})", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lines = run_in_node(c.call, nlohmann::ordered_json(nullptr));
        ASSERT_EQ(lines.size(), 2u);
        const auto& posted = lines[0].at("posted");
        EXPECT_EQ(posted.at("id"), 1);
        EXPECT_EQ(posted.at("args"), c.args_json);
        EXPECT_EQ(lines[1], nlohmann::json::parse(R"({"ok": null})"));
    }
    // The table compares only id and args, so the command's change from the number 42 to the text
    // "42" is checked here.
    const auto numbered = run_in_node("42, {}", nlohmann::ordered_json(nullptr));
    ASSERT_FALSE(numbered.empty());
    EXPECT_EQ(numbered[0].at("posted").at("cmd"), "42");
}

TEST(Bridge, ResolvesWithTheResultAndRejectsWithAnErrorOfTheMessage) {
    struct Case { const char* name; Answer answer; nlohmann::json expected; };
    // The reply becomes JavaScript source, so quotes, backslashes, line separators and "</script>"
    // must arrive as data and not end the literal. The literal "a\xff" "b" is split because \xffb
    // would read as one hex escape; its invalid byte arrives as U+FFFD.
    const Case cases[] = {
        {"record in its order",
         nlohmann::ordered_json::parse(R"({"b": 1.5, "a": [null, true, "x"]})"),
         nlohmann::json::parse(R"({"ok": {"b": 1.5, "a": [null, true, "x"]}})")},
        {"text that would end a literal or a script",
         nlohmann::ordered_json{{"t", "</script>\"'\\`${x}\n\u2028\u2029); alert(1); ("}},
         nlohmann::json{{"ok", {{"t", "</script>\"'\\`${x}\n\u2028\u2029); alert(1); ("}}}}},
        {"non-ASCII", nlohmann::ordered_json("标签 é 🙂"), nlohmann::json{{"ok", "标签 é 🙂"}}},
        {"bytes that are not UTF-8", nlohmann::ordered_json("a\xff" "b"), nlohmann::json{{"ok", "a\uFFFDb"}}},
        {"null", nlohmann::ordered_json(nullptr), nlohmann::json::parse(R"({"ok": null})")},
        {"error message", std::unexpected(std::string("Unknown command: nope")),
         nlohmann::json{{"error", "Unknown command: nope"}, {"isError", true}}},
        {"error with quotes and lines", std::unexpected(std::string("No such file: \"a\nb\"</script>")),
         nlohmann::json{{"error", "No such file: \"a\nb\"</script>"}, {"isError", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lines = run_in_node(R"("bootstrap_state", {})", c.answer);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], c.expected);
    }
}

TEST(Bridge, ArgumentsJsonCannotCarryAreRefusedInThePage) {
    // JSON.stringify throws on the BigInt 1n. The harness still runs the reply for call 1, so a
    // lone error line also shows that this reply does not turn the refusal into a result.
    const auto lines = run_in_node(R"("render_pdf_page", { pageIndex: 1n })", nlohmann::ordered_json(nullptr));
    ASSERT_EQ(lines.size(), 1u);  // nothing posted
    EXPECT_EQ(lines[0].at("isError"), true);
    // This is the JavaScript engine's own wording, passed on unchanged.
    EXPECT_EQ(lines[0].at("error"), "Do not know how to serialize a BigInt");
}

TEST(ReplyScript, SettlesThroughTheBridgeFunctionOnly) {
    EXPECT_EQ(sorvane_desk_shell::reply_script(7, nlohmann::ordered_json{{"a", "é"}}),
              R"JS((() => { const settle = window.sorvaneInvoke?.[Symbol.for("sorvane.bridge.settle")]; if (settle) settle(7, true, {"a":"\u00e9"}); })();)JS");
    EXPECT_EQ(sorvane_desk_shell::reply_script(8, std::unexpected(std::string("bad"))),
              R"JS((() => { const settle = window.sorvaneInvoke?.[Symbol.for("sorvane.bridge.settle")]; if (settle) settle(8, false, "bad"); })();)JS");
}

TEST(DecodeCallArgs, ReadsJsonTextOrNamesTheCommand) {
    const auto args = sorvane_desk_shell::decode_call_args({1, "render_pdf_page", R"({"pageIndex":-1})"});
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, nlohmann::json::parse(R"({"pageIndex":-1})"));
    // What JSON.stringify writes for a lone surrogate, which is no Unicode text.
    const auto lone = sorvane_desk_shell::decode_call_args({2, "import_pdf_data", R"({"filename":"\ud800"})"});
    ASSERT_FALSE(lone);
    // The message carries the command's name, not the call id 2.
    EXPECT_EQ(lone.error(), "The arguments of import_pdf_data are not valid JSON text.");
}

}  // namespace
