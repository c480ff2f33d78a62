// Diagnostics HTTP: profiles in pprof format, the RPC library's view of its server, and the
// process metrics for Prometheus.
#include "game/app/diagnostics.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <grpc/grpc.h>
#include <grpc/support/alloc.h>
#include <httplib.h>

#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "com/database/db/db.h"
#include "com/log/log.h"
#include "com/metrics/metrics.h"
#include "com/util/file.h"
#include "com/util/sanitize.h"
#include "game/app/app.h"
#include "game/app/health.h"
#include "game/logic/role/role_manager.h"
#include "game/online/registry.h"
#include "game/setup/setup.h"

#include <gperftools/profiler.h>
#ifdef GAME_WITH_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace game::app {

namespace {

// Serves the process's diagnostics over HTTP as free functions, one per page, which
// RegisterDiagnostics binds to paths on a server. StartDiagnosticsHttp owns the process's own
// server: it registers the pages, binds the port on the calling thread and then accepts requests
// on a detached one. Handlers run on the library's worker threads, so what they share needs care:
// the CPU profiler sits behind profileMu, and the gauges go once into the default metrics
// registry, whose callbacks read sessions, roles and database queues when /metrics is rendered.
// The log level and RPC pages answer callers on this host only.
constexpr const char* kNotFound = "404 page not found\n";

// Turns a mangled C++ name into readable form, for example "_ZN3foo3barEv" into "foo::bar()". A
// name that is not mangled, such as a C function's, makes the call report a nonzero status and
// comes back unchanged.
std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  // Copied before the free: __cxa_demangle allocates its result with malloc and leaves it to the
  // caller to release.
  std::string s(out);
  std::free(out);
  return s;
}

void cmdline(const httplib::Request&, httplib::Response& res) {
  // Arguments separated by NUL bytes, as the kernel keeps them.
  auto text = com::util::ReadFile("/proc/self/cmdline", nullptr).value_or("");
  // The kernel ends the last argument with a NUL too. Just one is cut, so "game\0-c\0" becomes
  // "game\0-c", while an empty last argument still shows as a trailing NUL.
  if (!text.empty() && text.back() == '\0') text.pop_back();
  res.set_content(text, "text/plain; charset=utf-8");
}

// Answers pprof's address lookup: addresses joined by '+' come in the query of a GET or the body
// of a POST, and the reply has a line "address name" for each one that resolves.
void symbol(const httplib::Request& req, httplib::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  std::string out = "num_symbols: 1\n";
  // The library routes HEAD requests to GET handlers as well, so a method other than the two
  // registered ones can arrive here.
  if (req.method != "POST" && req.method != "GET") return res.set_content(out, "text/plain; charset=utf-8");
  std::string words = req.method == "POST" ? req.body : "";
  if (req.method == "GET") {
    // Read from the raw target, since the library's parsed parameters would have '+' decoded to a
    // space and lose the separator. A GET without a query gets just the num_symbols line, by which
    // pprof learns that lookups are supported.
    auto q = req.target.find('?');
    if (q == std::string::npos) return res.set_content(out, "text/plain; charset=utf-8");
    words = req.target.substr(q + 1);
    out.clear();
  } else {
    out.clear();
  }
  std::stringstream in(words);
  std::string word;
  while (std::getline(in, word, '+')) {
    char* end = nullptr;
    // Base 0 lets the prefix decide: "0x1000" is read as hexadecimal and "4096" as decimal, and
    // both print as 0x1000 below.
    unsigned long long addr = std::strtoull(word.c_str(), &end, 0);
    // No digits were read, as for the empty word between the two signs in "0x10++0x20"; the word
    // is skipped and the rest still looked up.
    if (end == word.c_str()) continue;
    Dl_info info{};
    // dladdr knows the dynamic symbols of the loaded objects. An address outside them, or one
    // without a symbol name, yields no line, so the reply can be shorter than the request.
    if (dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr) continue;
    out += fmt::format("{:#x} {}\n", addr, demangle(info.dli_sname));
  }
  res.set_content(out, "text/plain; charset=utf-8");
}

// Held for a whole profile, from the start through reading and removing the file: the profiler is
// one per process, and each run in this process writes to the same path.
std::mutex profileMu;
constexpr long long kMostProfileSeconds = 600;

void profile(const httplib::Request& req, httplib::Response& res) {
  long long sec = 0;
  try {
    // A missing parameter reads as "", which makes stoll throw, as does a number too large for
    // long long. Both end as 0 and so take the default of 30 seconds, as does a negative value.
    sec = std::stoll(req.get_param_value("seconds"));
  } catch (...) {
    sec = 0;
  }
  if (sec <= 0) sec = 30;
  // The profile holds the profiler for its whole length: a length without a bound would keep it
  // (and this request's thread) for as long as a caller cares to ask.
  if (sec > kMostProfileSeconds) {
    res.status = 400;
    return res.set_content(fmt::format("profile duration exceeds {} seconds\n", kMostProfileSeconds), "text/plain");
  }
  // Tried, not waited for: a second caller hears at once that the profiler is busy instead of
  // tying up another thread for up to 600 seconds.
  std::unique_lock lock(profileMu, std::try_to_lock);
  if (!lock.owns_lock()) {
    res.status = 500;
    return res.set_content("Could not enable CPU profiling: cpu profiling already in use\n", "text/plain");
  }
  // The process id keeps servers that share a temporary directory from writing over each other's
  // profile.
  auto path = std::filesystem::temp_directory_path() / fmt::format("game-cpu-{}.prof", ::getpid());
  // Returns zero when profiling cannot start, for instance because the file cannot be opened. The
  // lock is released on return, so a later request can try again.
  if (!ProfilerStart(path.c_str())) {
    res.status = 500;
    return res.set_content("Could not enable CPU profiling\n", "text/plain");
  }
  // The profiler samples the whole process while this request's thread sleeps, so the reply comes
  // only after the full length.
  std::this_thread::sleep_for(std::chrono::seconds(sec));
  // Stopping writes out the remaining samples and closes the file, so it has to come before the
  // read.
  ProfilerStop();
  auto data = com::util::ReadFile(path.string(), nullptr).value_or("");
  std::error_code ec;
  // The error_code form does not throw, so a file that cannot be removed does not cost the caller
  // the profile.
  std::filesystem::remove(path, ec);
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(data, "application/octet-stream");
}

#ifdef GAME_WITH_TCMALLOC
// The sample is useful only when tcmalloc's sampling was turned on at start, as the index page
// tells the reader. The other build's function has the same name and signature, so the route is
// registered without a condition.
void heap(const httplib::Request&, httplib::Response& res) {
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  res.set_header("Content-Disposition", "attachment; filename=\"heap\"");
  res.set_content(sample, "application/octet-stream");
}
#else
// Heap samples come from tcmalloc, which a sanitizer build leaves out: the sanitizer has its own
// allocator, and tcmalloc cannot take its place.
void heap(const httplib::Request&, httplib::Response& res) {
#if GAME_SANITIZE_ADDRESS
  constexpr const char* kWhy = "AddressSanitizer's memory allocator";
#elif GAME_SANITIZE_THREAD
  constexpr const char* kWhy = "ThreadSanitizer's memory allocator";
#else
  constexpr const char* kWhy = "the system's memory allocator";
#endif
  // The route exists in this build too, so a caller gets the reason here rather than the "Unknown
  // profile" of the catch-all route.
  res.status = 501;
  res.set_content(fmt::format("heap profiles are not available in this build: they come from tcmalloc, and this "
                              "build runs with {}; /debug/pprof/profile gives a CPU profile\n",
                              kWhy),
                  "text/plain; charset=utf-8");
}
#endif

// The links are relative and rely on the page's address ending in a slash: 'heap' then leads to
// /debug/pprof/heap.
void index(const httplib::Request&, httplib::Response& res) {
  std::string body =
      "<html><head><title>/debug/pprof/</title></head><body>\n"
      "/debug/pprof/<br>\n<br>\nTypes of profiles available:\n<table>\n"
      "<tr><td><a href='cmdline'>cmdline</a></td><td>the command line of this process</td></tr>\n"
#ifdef GAME_WITH_TCMALLOC
      "<tr><td><a href='heap'>heap</a></td><td>a sampling of live heap objects (start the server with "
      "TCMALLOC_SAMPLE_PARAMETER set, e.g. 524288)</td></tr>\n"
#endif
      "<tr><td><a href='profile?seconds=30'>profile</a></td><td>CPU profile over the given seconds</td></tr>\n"
      "<tr><td><a href='symbol'>symbol</a></td><td>symbol lookup for program addresses</td></tr>\n"
      "</table>\n</body></html>\n";
  res.set_content(body, "text/html; charset=utf-8");
}

// The RPC library's own view: channelz servers and channels as JSON.
void rpcPage(const char* title, const httplib::Request& req, httplib::Response& res) {
  // Checked before the channelz queries, so a refused caller triggers none of them.
  if (!IsLocalCaller(req)) {
    res.status = 401;
    return res.set_content("not allowed\n", "text/plain; charset=utf-8");
  }
  // The channelz calls return strings that the caller must release with gpr_free. A null result
  // becomes an empty string.
  auto take = [](char* s) {
    std::string out = s ? s : "";
    if (s) gpr_free(s);
    return out;
  };
  // Both queries start at id 0. gRPC answers in pages, so a long list shows its first page only.
  std::string body = fmt::format("{}\nRPC request tracing is off.\n\nservers: {}\nchannels: {}\n", title,
                                 take(grpc_channelz_get_servers(0)), take(grpc_channelz_get_top_channels(0)));
  res.set_content(body, "text/plain; charset=utf-8");
}

// What is read from other tasks' state when the page is rendered. Each reader takes at most a
// short lock of its own (a session's, a queue's), never waits for a task.
void registerGauges() {
  using com::metrics::Sample;
  auto& r = com::metrics::Default();
  r.AddGaugeFunc("game_sessions_open", "Gateway streams open, logged in or not.",
                 [] { return double(online::OpenSessionCount()); });
  // The braces name the labels, and each sample gives their values in the same order: {{"send"},
  // 5} comes out as game_session_queue_depth{queue="send"} 5.
  r.AddGaugeFunc("game_session_queue_depth", "Items waiting in the sessions' send and event queues, summed.", {"queue"},
                 [] {
                   // One call supplies both samples, so the queues are summed once per rendering.
                   const online::QueueDepths q = online::SumSessionQueues();
                   return std::vector<Sample>{{{"send"}, double(q.send)}, {{"event"}, double(q.evt)}};
                 });
  r.AddGaugeFunc("game_role_cache_roles", "Accounts in the role manager's cache, by state.", {"state"}, [] {
    // One copy of the counts, indexed by the role state constants; a new state needs its own entry
    // here to show up.
    const auto n = logic::role::RoleManager().StateCounts();
    return std::vector<Sample>{{{"init"}, double(n[logic::role::RoleInit])},
                               {{"loading"}, double(n[logic::role::RoleLoading])},
                               {{"online"}, double(n[logic::role::RoleOnline])},
                               {{"offline"}, double(n[logic::role::RoleOffline])}};
  });
  r.AddGaugeFunc("game_role_manager_queue_depth", "Requests (ops) and load results (ret) waiting for the role manager.",
                 {"queue"}, [] {
                   const auto q = logic::role::RoleManager().QueueLengths();
                   return std::vector<Sample>{{{"ops"}, double(q.ops)}, {{"ret"}, double(q.ret)}};
                 });
  r.AddGaugeFunc("db_queue_depth", "SQL tasks waiting in the read and write queues.", {"queue"}, [] {
    const auto q = com::database::db::Mgr().QueueLengths();
    return std::vector<Sample>{{{"read"}, double(q.read)}, {{"write"}, double(q.write)}};
  });
}

// Indexed by com::log's level number, so the order must match it: 0 is "panic", 3 "warning" and 6
// "trace".
constexpr const char* kLevelNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};

// GET shows the log level; PUT or POST with ?level=NAME (or NAME as the body) changes it until the
// next start. Local callers only: anyone able to raise it to trace could fill the disk faster.
void logLevel(const httplib::Request& req, httplib::Response& res) {
  if (!IsLocalCaller(req)) {
    res.status = 401;
    return res.set_content("not allowed\n", "text/plain; charset=utf-8");
  }
  const int before = com::log::GetLevel();
  if (req.method == "GET") return res.set_content(std::string(kLevelNames[before]) + "\n", "text/plain; charset=utf-8");
  // The query parameter wins over the body. Line ends are cut from either, so a body of "info\n"
  // works like "info".
  std::string want = req.has_param("level") ? req.get_param_value("level") : req.body;
  while (!want.empty() && (want.back() == '\n' || want.back() == '\r')) want.pop_back();
  auto level = com::log::ParseLevel(want);
  if (!level) {
    res.status = 400;
    return res.set_content("unknown level; one of panic, fatal, error, warning, info, debug, trace\n",
                           "text/plain; charset=utf-8");
  }
  com::log::SetLevel(*level);
  // At warning level, so that the change shows at every level but the quietest ones.
  com::log::Warnf("log level {} -> {} (diagnostics port)", kLevelNames[before], kLevelNames[*level]);
  res.set_content(std::string(kLevelNames[*level]) + "\n", "text/plain; charset=utf-8");
}

void metrics(const httplib::Request&, httplib::Response& res) {
  // The version belongs to the Prometheus text format and is how a scraper picks its parser.
  res.set_content(com::metrics::Default().Render(), "text/plain; version=0.0.4");
}

}  // namespace

void RegisterDiagnostics(httplib::Server& svr) {
  static std::once_flag gauges;
  // The registry is shared by the whole process while this function may run for several servers,
  // so the gauges are added just the first time.
  std::call_once(gauges, registerGauges);
  svr.Get("/metrics", metrics);
  RegisterHealth(svr);
  svr.Get("/debug/loglevel", logLevel);
  svr.Put("/debug/loglevel", logLevel);
  svr.Post("/debug/loglevel", logLevel);
  svr.Get("/debug/pprof/", index);
  svr.Get("/debug/pprof/cmdline", cmdline);
  svr.Get("/debug/pprof/symbol", symbol);
  svr.Post("/debug/pprof/symbol", symbol);
  svr.Get("/debug/pprof/profile", profile);
  svr.Get("/debug/pprof/heap", heap);
  svr.Get("/debug/pprof/trace", [](const httplib::Request&, httplib::Response& res) {
    res.status = 501;
    res.set_content("execution traces are not available; use /debug/pprof/profile\n", "text/plain");
  });
  // Must stay after the pages above, because the library takes the first handler that matches.
  // ".+" needs at least one more character, so the index at "/debug/pprof/" is not caught.
  svr.Get(R"(/debug/pprof/.+)", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("Unknown profile\n", "text/plain; charset=utf-8");
  });
  svr.Get("/debug/requests", [](const httplib::Request& q, httplib::Response& r) { rpcPage("/debug/requests", q, r); });
  svr.Get("/debug/events", [](const httplib::Request& q, httplib::Response& r) { rpcPage("/debug/events", q, r); });
  // The library calls this for replies with an error status. The check for an empty body keeps
  // texts that handlers wrote themselves, such as "Unknown profile".
  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404 && res.body.empty()) res.set_content(kNotFound, "text/plain; charset=utf-8");
  });
}

void StartDiagnosticsHttp() {
  static httplib::Server svr;  // lives for the process
  RegisterDiagnostics(svr);
  const int port = static_cast<int>(setup::Setup.HttpPort);
  // The range test comes first, so the library is handed only ports from 0 to 65535. Binding on
  // this thread means a port already taken ends the process before the function returns.
  if (port < 0 || port > 65535 || !svr.bind_to_port("0.0.0.0", port)) {
    // Saved first, since formatting and logging may change errno.
    const int err = errno;
    com::log::Errorf("start http error:listen tcp :{}: bind: {}", port, std::strerror(err));
    Exit(kExitPortError);
  }
  // Detached, so nothing joins it; the server it uses is static and outlives this call. A false
  // return from the accept loop ends the process just as a failed bind does.
  std::thread([] {
    if (!svr.listen_after_bind()) {
      com::log::Errorf("start http error:{}", "http server stopped");
      Exit(kExitPortError);
    }
  }).detach();
}

}  // namespace game::app
