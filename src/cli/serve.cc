#include "cli/serve.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/memory.h"
#include "platform/processors.h"
#include "server/app_state.h"
#include "server/http_server.h"
#include "server/otlp/spool.h"
#include "server/otlp/trace_merge.h"
#include "server/router.h"
#include "server/runtime.h"
#include "server/serve_config.h"
#include "store/default_store.h"
#include "store/sqlite.h"

namespace kf::cli {

CommandOutcome run_serve(const CliCommand::Serve& serve, Console& console) {
  const std::string db_path = serve_db_path(serve.db);
  server::ServeSettings settings = server::read_serve_settings();
  if (auto allowed = server::check_bind_policy(serve.bind, settings.api_token.has_value(),
                                               settings.tls_terminated);
      !allowed) {
    return fail(std::move(allowed.error()));
  }

  // Requests are parsed, redacted and written out on many threads at once:
  // with the two arenas a command's analysis shares, they queued on the
  // allocator's locks for most of their time. One arena per processor.
  platform::allow_allocator_arenas(static_cast<int>(platform::usable_processor_count()) + 1);
  // Each request's savepoint journal is one block: mapped and unmapped for
  // every request, it cost a quarter of the small requests' pace.
  platform::map_blocks_from(static_cast<std::size_t>(sqlite::kStatementJournalBytes) +
                            (std::size_t{1} << 20));
  auto runtime = server::HttpServer::create();
  if (!runtime) return fail(std::move(runtime.error()));
  auto store = open_serve_store(db_path).wait();
  if (!store) return fail(std::move(store.error()));
  // Receipts acknowledged but not stored before a crash go in first. An
  // in-memory store starts empty: replayed into it, the spool would bring
  // back every earlier server's traces.
  server::BannerRecovery recovered{db_path != kInMemoryDbPath};
  if (recovered.replayed) {
    auto recovery = server::recover_otlp_spool(*store, settings.spool_dir);
    if (!recovery) return fail(std::move(recovery.error()));
    for (const auto& warning : recovery->warnings) console.err_line(warning);
    recovered.stored = recovery->recovered;
    recovered.unreadable = recovery->unreadable;
  }
  // Said now, not at the first batch: until the spool can take a receipt,
  // every non-empty batch is refused.
  if (auto probed = server::probe_otlp_spool(settings.spool_dir); !probed) {
    console.err_line("warning: OTLP spool " + settings.spool_dir + " cannot take a receipt (" +
                     probed.error().chained() +
                     "); every non-empty OTLP batch is answered 503 until it can");
  }

  // Request handlers report from any I/O thread: one write a line keeps
  // their lines whole.
  auto log_line = [&console, lock = std::make_shared<std::mutex>()](std::string_view line) {
    std::string text(line);
    text += '\n';
    const std::lock_guard<std::mutex> hold(*lock);
    console.err(text);
  };
  server::AppState state{std::move(*store), std::make_shared<const std::string>(settings.spool_dir),
                         server::EventSender::create(server::kEventChannelCapacity),
                         (*runtime)->blocking_pool(), std::move(log_line)};
  // Without a thread to make spool files ahead, each write makes its own.
  try {
    state.spool_files = std::make_shared<server::OtlpSpoolFiles>();
  } catch (const std::system_error&) {
  }
  const bool token_set = settings.api_token.has_value();
  server::BuiltRouter built = server::build_router(std::move(state), std::move(settings.api_token));
  for (const auto& warning : built.warnings) console.err_line(warning);

  auto address = server::parse_bind_address(serve.bind, serve.port);
  if (!address) return fail(std::move(address.error()));
  // The banner says "listening": it comes only once the socket is bound.
  server::HttpServer& http = **runtime;
  if (auto bound = http.listen(*address); !bound) {
    return fail(Error::with_cause("Cannot listen on " + address->text(), std::move(bound.error())));
  }
  for (const auto& line : server::serve_banner(*address, serve.bind, serve.port, token_set,
                                               settings.spool_dir, recovered)) {
    console.out_line(line);
  }
  console.flush();

  if (auto served = http.serve(std::move(built.router)); !served) {
    return fail(std::move(served.error()));
  }
  return std::nullopt;
}

}  // namespace kf::cli
