/*
 * Assembles what the shell starts from: one window description, the compiled-in page files and the
 * web view's two folders. build_app_context_on_own_thread runs the build on a helper thread and
 * blocks until it ends, with a ContextJob on the caller's stack carrying the result back. A failed
 * load, page check or thread start comes back as text in the expected.
 */
#include "context.hpp"

#include <pthread.h>

#include <new>

#include "sorvane/home.hpp"
#include "sorvane/xdg.hpp"

namespace sorvane_desk_shell {

namespace {

constexpr std::size_t CONTEXT_STACK_BYTES = 8388608;  // 8 MiB

std::filesystem::path web_view_dir(sorvane_core::XdgBase base) {
    return sorvane_core::xdg_base(base, sorvane_core::home_bytes_or_dot()) / "sorvane-desk";
}

struct ContextJob {
    std::expected<AppContext, std::string> result = std::unexpected(std::string("not built"));
};

void* build_on_thread(void* job) {
    auto* context_job = static_cast<ContextJob*>(job);
    try {
        // Running out of memory has to become a result here, since an exception that leaves a
        // thread's start function ends the process.
        context_job->result = build_app_context();
    } catch (const std::bad_alloc&) {
        context_job->result = std::unexpected(std::string("out of memory"));
    }
    return nullptr;
}

}  // namespace

StorageDirs storage_dirs() {
    return {web_view_dir(sorvane_core::XdgBase::Data), web_view_dir(sorvane_core::XdgBase::Cache)};
}

std::expected<AppContext, std::string> build_app_context() {
    AppContext context;
    context.windows["main"] = WindowConfig{
        .label = "main",
        .title = std::string(PRODUCT_NAME),
        .page = "/index.html",
        .width = 1280,
        .height = 900,
        .min_width = 760,
        .min_height = 600,
        .resizable = true,
        .centred = true,
    };
    std::string error;
    auto assets = load_compiled_assets(&error);
    if (!assets) return std::unexpected(error);
    // A wrong page path stops the start-up here instead of showing a 404 in the window. The check
    // reads the local table, so it has to come before the move below.
    for (const auto& [label, window] : context.windows) {
        if (find_asset(*assets, window.page) == nullptr) {
            return std::unexpected("the window \"" + label + "\" opens " + window.page + ", which is not compiled in");
        }
    }
    context.assets = std::move(*assets);
    context.storage = storage_dirs();
    return context;
}

std::expected<AppContext, std::string> build_app_context_on_own_thread() {
    const std::string no_thread = "unable to create thread with 8MiB stack";
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return std::unexpected(no_thread);
    ContextJob job;
    pthread_t thread;
    const bool created = pthread_attr_setstacksize(&attributes, CONTEXT_STACK_BYTES) == 0 &&
                         pthread_create(&thread, &attributes, build_on_thread, &job) == 0;
    pthread_attr_destroy(&attributes);
    if (!created) return std::unexpected(no_thread);
    // The name shows in ps, top and debuggers; 15 bytes is the kernel's limit.
    pthread_setname_np(thread, "sorvane-context");
    // job lives on this stack frame and the thread writes to it, so nothing may return before the
    // join; after it the result can be read without a lock.
    pthread_join(thread, nullptr);
    if (!job.result) {
        return std::unexpected("The generated application context failed during creation: " + job.result.error());
    }
    // A member of a local is not moved by a plain return, which would copy the whole context.
    return std::move(job.result);
}

}  // namespace sorvane_desk_shell
