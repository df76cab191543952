// The program entry: brings the process up in a fixed order and hands the
// main thread to the window's event loop.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "data/paths/workspace.hpp"
#include "runtime/event_sink.hpp"
#include "shell/permissions.hpp"
#include "shell/shell.hpp"
#include "shell/startup.hpp"
#include "updater/updater.hpp"
#include "zuzorir/application.hpp"
#include "base/log.hpp"

namespace {

// The application context (configuration and permissions) is built on its
// own thread with an 8 MiB stack, which the entry joins.
void build_app_context() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    auto body = [](void*) -> void* {
        (void)zz::shell::permission_set();
        return nullptr;
    };
    if (int err = pthread_create(&thread, &attr, body, nullptr); err != 0) {
        zz::base::log::err("unable to create thread with 8MiB stack: {}", std::strerror(err));
        std::abort();
    }
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// The one-time step after the main window exists.
void setup_app(const std::shared_ptr<zz::app::AppState>& app_state, const zz::AppHandle& handle,
               const std::shared_ptr<zz::updater::Updater>& updater) {
    if (auto root = zz::data::init_workspace_root(); !root)
        zz::base::log::err("❌ FATAL: Failed to initialize workspace path: {}", root.error());
    auto guard = app_state->lock();
    // Desktop registration of the deep-link scheme; a failure is not shown.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) (void)zz::shell::register_deep_link_scheme(exe);
    static std::once_flag once;
    std::call_once(once, [] { zz::base::log::out("Trading platform initialized: {}", "true"); });
    guard->initialized = true;
    zz::set_app_handle(handle);
    zz::app::start_engine_task(*guard, handle);
    zz::app::start_update_check_task(updater, handle);
    zz::app::start_community_tasks(*guard, handle);
    std::fflush(stdout);
}

// A later launch hands its arguments over; deep links go to the interface.
void on_second_instance(const zz::AppHandle& handle, const std::vector<std::string>& args) {
    zz::shell::hand_over_launch_arguments(*handle, args, true);
    std::fflush(stdout);
}

// The installed program to start once this instance has quit; a start while
// this one still runs would only hand its arguments over and end.
std::mutex g_relaunch_mutex;
std::filesystem::path g_relaunch;

void quit_and_relaunch(const std::filesystem::path& program) {
    {
        std::lock_guard lock(g_relaunch_mutex);
        g_relaunch = program;
    }
    zz::shell::request_quit();
}

std::filesystem::path relaunch_program() {
    std::lock_guard lock(g_relaunch_mutex);
    return g_relaunch;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("Zuzorir %s\n", ZZ_VERSION);
            return 0;
        }
    }
    zz::shell::prepare_page_engine_environment();
    // TLS clients use OpenSSL's defaults with peer verification; there is no
    // process-wide provider to select. The builder applies .env first.
    zz::app::BuildOptions options;
    options.relaunch = quit_and_relaunch;
    options.withdraw_secret_settings = true;
    auto app = zz::app::build_application(options);

    build_app_context();

    zz::shell::ShellHooks hooks;
    hooks.dispatcher = &app->dispatcher;
    hooks.state_manager = app->state_manager;
    hooks.setup = [app_state = app->state, updater = app->updater](const zz::AppHandle& h) {
        setup_app(app_state, h, updater);
    };
    hooks.second_instance = on_second_instance;
    hooks.page_restarted = [app_state = app->state](const zz::AppHandle&) {
        zz::app::send_trading_lists_again(*app_state);
    };
    hooks.updater = [updater = app->updater](const std::string& command, const zz::AppHandle& h,
                                             std::function<void(bool, std::string)> reply) {
        zz::app::run_updater_facility(updater, command, h, std::move(reply));
    };
    const int code = zz::shell::run_shell(argc, argv, std::move(hooks));

    // Quit (window closed, SIGTERM, SIGINT): the saves and writes in flight
    // finish before the services go.
    const bool drained = app->shutdown(zz::app::kQuitDrainBound);
    if (const auto program = relaunch_program(); !program.empty()) {
        std::fflush(stdout);
        std::fflush(stderr);
        const std::string why = zz::updater::exec_installed_program(program);
        zz::base::log::err("❌ {}", why);
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (!drained) {
        zz::base::log::err("⚠️ Background work still running at exit; leaving without waiting longer");
        std::fflush(stderr);
        std::fflush(stdout);
        // Static destructors would race the work still running.
        std::_Exit(code);
    }
    return code;
}
