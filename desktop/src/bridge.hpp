#pragma once
// The call bridge between the page and the backend, as text: the script that gives the page its
// one global async function, the decoding of what that script posts, and the script that
// settles the page's promise with the answer. No GTK here, so it is tested on its own.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace sorvane_desk_shell {

// The global the page calls: sorvaneInvoke(command, args) -> Promise.
inline constexpr std::string_view BRIDGE_GLOBAL = "sorvaneInvoke";
// window.webkit.messageHandlers.<this>.postMessage({id, cmd, args}) carries every call.
inline constexpr std::string_view BRIDGE_HANDLER = "sorvaneBridge";

// Injected at document start into the top frame, before the page's own script runs. Defines
// window.sorvaneInvoke(command, args): args may be left out or null (then {}); the promise
// resolves with the command's JSON result or rejects with an Error whose message is the
// error text.
[[nodiscard]] std::string bridge_script();

// One call as the bridge script posts it: {id: number, cmd: text, args: JSON text of the
// arguments}.
struct BridgeCall {
    std::int64_t id = 0;
    std::string command;
    std::string args_json;
};

// The arguments object of a call, or the message the page receives when its text is not JSON
// this program can read (a lone UTF-16 surrogate, for one).
[[nodiscard]] std::expected<nlohmann::json, std::string> decode_call_args(const BridgeCall& call);

// The script that settles call `id`: resolves with `answer`'s value, or rejects with
// new Error(answer's error text). Every string is escaped to ASCII JSON, so no text of the
// answer can end the literal or run as script; bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string reply_script(std::int64_t id,
                                       const std::expected<nlohmann::ordered_json, std::string>& answer);

}  // namespace sorvane_desk_shell
