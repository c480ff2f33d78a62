#pragma once

namespace httplib {
class Server;
}

namespace game::app {

// Adds the diagnostics pages (/debug/pprof/..., /debug/requests, /debug/events) to `svr`.
void RegisterDiagnostics(httplib::Server& svr);

}  // namespace game::app
