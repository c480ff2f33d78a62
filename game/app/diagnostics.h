// The diagnostics HTTP server: health pages, profiles, the RPC library's pages and the metrics.
#pragma once

namespace httplib {
class Server;
}

namespace game::app {

// Adds the diagnostics pages (/debug/pprof/..., /debug/requests, /debug/events) and the metrics
// page (/metrics, open to any caller like the profiles) to `svr`.
void RegisterDiagnostics(httplib::Server& svr);

// Starts the diagnostics HTTP server on HttpPort in its own task. A port that cannot be opened logs
// "start http error:..." and ends the process with -1.
void StartDiagnosticsHttp();

}  // namespace game::app
