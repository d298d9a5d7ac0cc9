/*
 * Builds and reads the text that carries calls between the page and the C++ side. The injected
 * script numbers each call, keeps its promise in a map and posts the arguments as JSON text;
 * decode_call_args parses that text, and reply_script writes the script that settles the promise
 * under the same id. No state is held here: the map of pending calls lives in the page and goes
 * with its document.
 */
#include "bridge.hpp"

#include "sorvane/text.hpp"

namespace sorvane_desk_shell {

namespace {

// Replies reach the page's pending promises through this registry symbol on the function
// itself, so the page sees one global and nothing else.
constexpr std::string_view SETTLE_KEY = "Symbol.for(\"sorvane.bridge.settle\")";

std::string ascii_json(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string bridge_script() {
    constexpr std::string_view pattern = R"JS((() => {
  "use strict";
  const channel = window.webkit.messageHandlers.{handler};
  const pending = new Map();
  let nextId = 1;
  async function {global}(command, args) {
    // Serialised here, so a value JSON cannot carry rejects this call instead of reaching
    // the backend half-converted.
    const argsJson = JSON.stringify(args === undefined || args === null ? {} : args);
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      try {
        channel.postMessage({ id, cmd: String(command), args: argsJson === undefined ? "null" : argsJson });
      } catch (error) {
        pending.delete(id);
        reject(error instanceof Error ? error : new Error(String(error)));
      }
    });
  }
  function settle(id, ok, value) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value);
    else call.reject(new Error(value));
  }
  Object.defineProperty({global}, {settle}, { value: settle });
  Object.defineProperty(window, "{global}", { value: {global}, enumerable: true });
})();
)JS";
    return sorvane_core::fill_template(pattern,
                                       {{"handler", BRIDGE_HANDLER}, {"global", BRIDGE_GLOBAL}, {"settle", SETTLE_KEY}});
}

std::expected<nlohmann::json, std::string> decode_call_args(const BridgeCall& call) {
    auto args = nlohmann::json::parse(call.args_json, nullptr, false);
    // With exceptions off, bad text gives a discarded value instead of a throw. Valid JSON of
    // another kind passes, such as the "null" sent when JSON.stringify gives undefined, so callers
    // can't count on an object.
    if (args.is_discarded()) {
        return std::unexpected("The arguments of " + call.command + " are not valid JSON text.");
    }
    return args;
}

std::string reply_script(std::int64_t id, const std::expected<nlohmann::ordered_json, std::string>& answer) {
    const std::string value = answer ? ascii_json(*answer) : ascii_json(nlohmann::ordered_json(answer.error()));
    // A call 7 that fails with "no printer" ends as settle(7, false, "no printer"); in a document
    // without the bridge the lookup gives undefined and nothing runs.
    return "(() => { const settle = window." + std::string(BRIDGE_GLOBAL) + "?.[" + std::string(SETTLE_KEY) +
           "]; if (settle) settle(" + std::to_string(id) + ", " + (answer ? "true" : "false") + ", " + value +
           "); })();";
}

}  // namespace sorvane_desk_shell
