#pragma once

namespace httplib {
class Server;
}

namespace game::app {

// Adds the diagnostics pages (/debug/pprof/..., /debug/requests, /debug/events) and the metrics
// page (/metrics, open to any caller like the profiles) to `svr`.
void RegisterDiagnostics(httplib::Server& svr);

}  // namespace game::app
