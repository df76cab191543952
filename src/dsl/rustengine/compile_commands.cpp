/*
 * Binds the compile command to a handler that packs each request into a body and queues it, so the
 * dispatching thread does not compile. The body takes the shared lock, builds the compiler if that
 * is still pending, compiles, and answers through the done callback with JSON text. The context
 * and the mutex are held by shared pointers, so they outlive this registration call.
 */
#include "dsl/rustengine/compile_commands.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "commands/invoke.hpp"
#include "runtime/runtime.hpp"

namespace zz::rustengine {

bool register_compile_commands(commands::Dispatcher& d, std::shared_ptr<CompileCommandContext> context) {
  // Two compilations never overlap: they share the generated-source copy and
  // the module caches.
  auto serial = std::make_shared<std::mutex>();
  return d.bind_async("dsl_compile_and_save_rust_code",
                      [context, serial](commands::CallArgs args, std::function<void(commands::CommandResult)> done) {
                        auto body = [context, serial, args = std::move(args), done = std::move(done)] {
                          std::lock_guard lock(*serial);
                          // Runs under the lock, so two early requests cannot both build the
                          // compiler; clearing the factory makes later ones reuse it.
                          if (context->make_compiler) {
                            context->compiler = context->make_compiler();
                            context->make_compiler = nullptr;
                          }
                          const CompileResult r = compile_to_tbc(context->compiler, args.text("source"),
                                                                 args.text("filePath"), args.app(),
                                                                 context->environment);
                          // The replace handler turns invalid UTF-8 in the result into U+FFFD,
                          // where the default would throw and leave the request unanswered.
                          done(compile_result_json(r).dump(-1, ' ', false,
                                                           nlohmann::ordered_json::error_handler_t::replace));
                        };
                        if (context->run_exclusive) context->run_exclusive(std::move(body));
                        else runtime::post_blocking(std::move(body));
                      });
}

}  // namespace zz::rustengine
