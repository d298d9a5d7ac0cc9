#include "shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "bridge.hpp"
#include "context.hpp"
#include "file_dialog.hpp"
#include "sorvane/desk.hpp"
#include "worker.hpp"

namespace sorvane_desk_shell {

namespace {

// Pages are served as sorvane://app/<asset path>; nothing else may be shown in the window.
constexpr const char* PAGE_SCHEME = "sorvane";
constexpr std::string_view PAGE_ORIGIN = "sorvane://app";
constexpr const char* PROBE_HANDLER = "sorvaneProbe";

// The page's content rules: its own files only, no inline script or style, no other origin to
// talk to. Previews arrive as data: URLs. The bridge script comes through the user-content
// manager, which these rules do not cover.
constexpr const char* CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; font-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// A call from the page and the document it came from: an answer for a document that has since
// been replaced (the web process died and the page was loaded again) settles nothing.
struct PendingCall {
    BridgeCall call;
    std::uint64_t document = 0;
};

// Commands run on one thread of their own, each in a worker process (worker.hpp), one at a
// time and in the order the page sent them: the main thread keeps drawing and taking input
// while a printer query or a render takes its time. Only the open dialog comes back to the
// main thread, as GTK requires.
//
// Why a process and not a thread alone: Poppler cannot be stopped from outside a page render.
// Its abort callback is asked only between content operators, and the hostile pages are one
// operator that never ends (a tiling pattern of billions of cells: one "f", hours of work), so
// the only bound that holds is a process that can be ended. The worker is the browser host's
// arrangement again (its memory cap, its page clock, its answers). Starting one costs 10 to
// 30 ms a command (measured on two busy cores), nothing next to a render or an lpstat; the
// endless page of the tests is given up within a second of its bound.
struct Shell {
    AppContext context;
    ShellHooks hooks;
    std::map<std::string, GtkWindow*> windows;  // by label
    WebKitWebView* view = nullptr;              // null once the window is gone
    std::filesystem::path executable;           // the running sorvane-desk, lent to the commands
    std::uint64_t document = 0;                 // counts the documents the view has committed
    bool page_loaded = false;                   // the page finished loading since it was last (re)loaded
    std::optional<Worker> worker;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<PendingCall> calls;  // guarded by mutex
    bool stopping = false;          // guarded by mutex
    // The file named on the command line, until the page's first "choose_pdf" takes it: the
    // page asks as it starts when its address says so, and a file opened this way goes the
    // open dialog's way (text data URLs, unsupported types, unreadable files).
    std::optional<std::filesystem::path> opening;  // guarded by mutex
    std::atomic<bool> commands_done = false;
    std::thread commands;
};

bool is_page_uri(std::string_view uri) {
    return (uri.starts_with(PAGE_ORIGIN) && uri.size() > PAGE_ORIGIN.size() && uri[PAGE_ORIGIN.size()] == '/') ||
           uri == "about:blank" || uri == "about:srcdoc";
}

WebKitURISchemeResponse* make_response(GInputStream* stream, gint64 length, const char* mime_type, guint status,
                                       const char* reason) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_content_type(response, mime_type);
    webkit_uri_scheme_response_set_status(response, status, reason);
    // The page's own fetch() reads these like any server's; the files change only with the program.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime_type);
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    soup_message_headers_append(headers, "Content-Security-Policy", CONTENT_SECURITY_POLICY);
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    return response;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    const auto* shell = static_cast<const Shell*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const Asset* asset = is_page_uri(uri) ? find_asset(shell->context.assets, path ? path : "/") : nullptr;
    WebKitURISchemeResponse* response = nullptr;
    if (asset != nullptr) {
        GInputStream* stream = g_memory_input_stream_new_from_bytes(asset->bytes.get());
        response = make_response(stream, static_cast<gint64>(g_bytes_get_size(asset->bytes.get())),
                                 asset->mime_type.c_str(), 200, nullptr);
        g_object_unref(stream);
    } else {
        // A real 404, so the page's fetch() sees a status rather than a network failure.
        static constexpr char not_found[] = "Not found";
        GInputStream* stream = g_memory_input_stream_new_from_data(not_found, sizeof not_found - 1, nullptr);
        response = make_response(stream, sizeof not_found - 1, "text/plain; charset=utf-8", 404, "Not Found");
        g_object_unref(stream);
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// Only the compiled-in page is shown. A file dropped where the page does not take it would
// otherwise replace the page with the file; links to the web open nowhere (the page asks the
// backend to open the help page in the user's browser).
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    const auto& shell = *static_cast<const Shell*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const bool allowed = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && is_page_uri(uri);
    if (shell.hooks.on_policy_decision) shell.hooks.on_policy_decision(uri != nullptr ? uri : "", allowed);
    if (allowed) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The page's address, with `query` ("?name=value") when it is loaded again for a reason.
std::string page_uri(const Shell& shell, std::string_view query = {}) {
    return std::string(PAGE_ORIGIN) + shell.context.windows.at("main").page + std::string(query);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) ++shell.document;
    if (event == WEBKIT_LOAD_FINISHED) shell.page_loaded = true;
}

// When WebKit's web process dies (it crashed, or ran out of memory on a page), the view goes
// blank. The page is loaded again and told why through its address; a page that dies again
// before it has finished loading is left blank rather than reloaded in a loop.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    ++shell.document;
    if (!shell.page_loaded) return;
    shell.page_loaded = false;
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory"
                      : reason == WEBKIT_WEB_PROCESS_CRASHED             ? "crashed"
                                                                         : "ended";
    webkit_web_view_load_uri(view, page_uri(shell, std::string("?webProcessEnded=") + why).c_str());
}

struct Answer {
    Shell* shell;
    PendingCall pending;
    std::expected<nlohmann::ordered_json, std::string> result;
};

// On the main thread: settles the call's promise in the page that made it.
gboolean settle(gpointer data) {
    const auto& answer = *static_cast<const Answer*>(data);
    const Shell& shell = *answer.shell;
    if (shell.view == nullptr || answer.pending.document != shell.document) return G_SOURCE_REMOVE;
    const std::string script = reply_script(answer.pending.call.id, answer.result);
    webkit_web_view_evaluate_javascript(shell.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return G_SOURCE_REMOVE;
}

void post_answer(Shell& shell, PendingCall pending, std::expected<nlohmann::ordered_json, std::string> result) {
    g_idle_add_full(G_PRIORITY_DEFAULT, settle, new Answer{&shell, std::move(pending), std::move(result)},
                    [](gpointer data) { delete static_cast<Answer*>(data); });
}

struct DialogRequest {
    Shell* shell;
    std::promise<std::optional<std::filesystem::path>> chosen;
};

// From the commands' thread: the open dialog, shown by the main thread; nothing once the
// window is gone.
std::optional<std::filesystem::path> choose_on_main_thread(Shell& shell) {
    DialogRequest request{&shell, {}};
    auto chosen = request.chosen.get_future();
    // An idle source, never g_main_context_invoke: that runs the function on the calling thread
    // whenever the main loop happens to be between two turns.
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto& dialog = *static_cast<DialogRequest*>(data);
            const auto main_window = dialog.shell->windows.find("main");
            if (dialog.shell->view == nullptr || main_window == dialog.shell->windows.end()) {
                dialog.chosen.set_value(std::nullopt);
            } else {
                dialog.chosen.set_value(choose_label_file(main_window->second));
            }
            return G_SOURCE_REMOVE;
        },
        &request);
    return chosen.get();
}

void run_commands(Shell& shell) {
    for (;;) {
        PendingCall pending;
        {
            std::unique_lock lock(shell.mutex);
            shell.wake.wait(lock, [&] { return shell.stopping || !shell.calls.empty(); });
            if (shell.stopping) break;
            pending = std::move(shell.calls.front());
            shell.calls.pop_front();
        }
        const auto args = decode_call_args(pending.call);
        if (!args) {
            post_answer(shell, std::move(pending), std::unexpected(args.error()));
            continue;
        }
        WorkerRequest request{pending.call.command, *args, shell.executable, std::nullopt};
        if (request.command == "choose_pdf") {
            std::optional<std::filesystem::path> given;
            {
                const std::lock_guard lock(shell.mutex);
                given.swap(shell.opening);
            }
            request.chosen = given ? std::move(given) : choose_on_main_thread(shell);
        }
        auto result = shell.worker->run(request);
        post_answer(shell, std::move(pending), std::move(result));
    }
    shell.commands_done = true;
    // Wakes the main loop that waits for this thread to finish.
    g_idle_add([](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
}

std::string string_property(JSCValue* object, const char* name, bool* ok) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::string text;
    if (value != nullptr && jsc_value_is_string(value)) {
        char* chars = jsc_value_to_string(value);
        text = chars != nullptr ? chars : "";
        g_free(chars);
    } else {
        *ok = false;
    }
    if (value != nullptr) g_object_unref(value);
    return text;
}

void on_bridge_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    JSCValue* message = webkit_javascript_result_get_js_value(result);
    if (message == nullptr || !jsc_value_is_object(message)) return;
    JSCValue* id_value = jsc_value_object_get_property(message, "id");
    const bool has_id = id_value != nullptr && jsc_value_is_number(id_value);
    const double id = has_id ? jsc_value_to_double(id_value) : 0;
    if (id_value != nullptr) g_object_unref(id_value);
    // Without a usable id there is no promise to settle: a post that did not come from the
    // bridge script is dropped.
    if (!has_id || !(id >= 1 && id <= 9007199254740991.0)) return;
    bool ok = true;
    PendingCall pending{{}, shell.document};
    pending.call.id = static_cast<std::int64_t>(id);
    pending.call.command = string_property(message, "cmd", &ok);
    pending.call.args_json = string_property(message, "args", &ok);
    if (!ok) {
        post_answer(shell, std::move(pending), std::unexpected(std::string("The bridge received a malformed call.")));
        return;
    }
    {
        const std::lock_guard lock(shell.mutex);
        shell.calls.push_back(std::move(pending));
    }
    shell.wake.notify_one();
}

void on_probe_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    JSCValue* message = webkit_javascript_result_get_js_value(result);
    if (message == nullptr || !shell.hooks.on_probe_message) return;
    char* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : jsc_value_to_json(message, 0);
    shell.hooks.on_probe_message(text != nullptr ? text : "");
    g_free(text);
}

void on_window_destroyed(GtkWidget*, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    shell.view = nullptr;
    shell.windows.clear();
    gtk_main_quit();
}

void set_icon_from_assets(GtkWindow* window, const AssetTable& assets) {
    const Asset* icon = find_asset(assets, "/favicon.png");
    if (icon == nullptr) return;
    GInputStream* stream = g_memory_input_stream_new_from_bytes(icon->bytes.get());
    if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr)) {
        gtk_window_set_icon(window, pixbuf);
        g_object_unref(pixbuf);
    }
    g_object_unref(stream);
}

WebKitWebView* make_web_view(Shell& shell, const WindowConfig& config) {
    const StorageDirs& storage = shell.context.storage;
    // Own folders, so the page's local storage (its language) outlives the process.
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", storage.data.c_str(), "base-cache-directory", storage.cache.c_str(), nullptr);
    WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(web_context, PAGE_SCHEME, serve_asset, &shell, nullptr);
    // Secure: the page is a secure context like an https page; CORS-enabled: fetch() of the
    // page's own files works.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, PAGE_SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, PAGE_SCHEME);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string bridge = bridge_script();
    WebKitUserScript* bridge_script_object =
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge_script_object);
    webkit_user_script_unref(bridge_script_object);
    const std::string bridge_signal = "script-message-received::" + std::string(BRIDGE_HANDLER);
    g_signal_connect(content, bridge_signal.c_str(), G_CALLBACK(on_bridge_message), &shell);
    webkit_user_content_manager_register_script_message_handler(content, std::string(BRIDGE_HANDLER).c_str());
    if (shell.hooks.on_probe_message) {
        g_signal_connect(content, "script-message-received::sorvaneProbe", G_CALLBACK(on_probe_message), &shell);
        webkit_user_content_manager_register_script_message_handler(content, PROBE_HANDLER);
    }
    if (!shell.hooks.page_script.empty()) {
        WebKitUserScript* probe =
            webkit_user_script_new(shell.hooks.page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, probe);
        webkit_user_script_unref(probe);
    }

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(web_context);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, shell.hooks.console_to_stdout);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), &shell);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &shell);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &shell);
    // Read once by the page as it starts, then taken out of its address.
    const std::string uri = std::string(PAGE_ORIGIN) + config.page + (shell.opening ? "?openFile=1" : "");
    webkit_web_view_load_uri(view, uri.c_str());
    return view;
}

GtkWindow* make_window(Shell& shell, const WindowConfig& config) {
    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_role(window, config.label.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, config.resizable ? TRUE : FALSE);
    if (config.centred) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    set_icon_from_assets(window, shell.context.assets);
    shell.view = make_web_view(shell, config);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell.view));
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), &shell);
    return window;
}

// Called once the windows exist, before any is shown.
std::expected<void, std::string> start_up(Shell& shell) {
    const auto main_window = shell.windows.find("main");
    if (main_window == shell.windows.end() || main_window->second == nullptr) {
        return std::unexpected(std::string("main window missing"));
    }
    gtk_window_set_title(main_window->second, std::string(PRODUCT_NAME).c_str());
    return {};
}

}  // namespace

std::expected<void, std::string> run(const ShellHooks& hooks, std::optional<std::filesystem::path> opening) {
    auto context = build_app_context_on_own_thread();
    if (!context) return std::unexpected(context.error());

    g_set_prgname("sorvane-desk");
    g_set_application_name(std::string(PRODUCT_NAME).c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected(std::string(
            "Cannot open the window: no graphical display (set DISPLAY or WAYLAND_DISPLAY, or run it from a desktop "
            "session)."));
    }

    Shell shell;
    shell.context = std::move(*context);
    shell.hooks = hooks;
    shell.opening = std::move(opening);
    std::error_code ec;
    shell.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    shell.worker.emplace(hooks.worker.empty() ? installed_worker() : hooks.worker);

    for (const auto& [label, config] : shell.context.windows) shell.windows[label] = make_window(shell, config);
    const auto started = start_up(shell);
    // The process ends on failure; the unshown windows go with it.
    if (!started) return std::unexpected(started.error());
    for (auto& [label, window] : shell.windows) gtk_widget_show_all(GTK_WIDGET(window));
    shell.commands = std::thread(run_commands, std::ref(shell));
    gtk_main();

    // The window is gone: the command that runs is ended, the waiting ones dropped. The main
    // loop turns until the commands' thread is done, since it may be waiting for the dialog.
    {
        const std::lock_guard lock(shell.mutex);
        shell.stopping = true;
        shell.calls.clear();
    }
    shell.wake.notify_one();
    shell.worker->stop();
    while (!shell.commands_done) g_main_context_iteration(nullptr, TRUE);
    shell.commands.join();
    return {};
}

}  // namespace sorvane_desk_shell
