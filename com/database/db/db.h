// The game database: a read queue and a write queue of SQL tasks, each drained in order by one
// runner with its own connection handle, and a small pool of handles for synchronous work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "com/database/db/conn.h"

namespace com::database::db {

// A unit of database work. It reports its own SQL errors; Run returns nothing.
//
// A write task may run more than once: when a statement of it fails because the connection was
// lost, the write runner runs the whole task again once the server answers. Write tasks are
// therefore single statements, or statements that are safe to repeat.
class IDBTask {
 public:
  virtual ~IDBTask() = default;
  // Runs on the runner of the queue it was posted to, with that queue's handle.
  virtual void Run(Conn& conn) = 0;
};

// Capacity of each task queue.
inline constexpr std::size_t kTaskQueueSize = 1000;

class DB {
 public:
  DB();
  ~DB();  // Stop()
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Opens the read queue, then the write queue (a handle each, 1 h lifetime, pinged), then the
  // synchronous pool of one handle, all on `dbName` at ip:port. Stops at the first failure, logs it
  // ("connect db ... error:..." / "ping db ... error:...", never the password) and returns it; no
  // runner is left running then. Start-up task; once, or again after Stop.
  Err Init(const std::string& usr, const std::string& pswd, const std::string& ip, uint16_t port,
           const std::string& dbName);

  // Posts a task to the read / write queue. Any task; waits while that queue holds 1000 tasks.
  // Before Init (or after Stop) the task is dropped with an error line.
  void Read(std::unique_ptr<IDBTask> t);
  void Write(std::unique_ptr<IDBTask> t);
  // Posts a task to the read queue unless it is full or not open; false (task dropped, nothing
  // logged) then. Any task; never waits.
  bool TryRead(std::unique_ptr<IDBTask> t);

  // Runs `f` on the caller's task with an idle pooled handle, waiting until one is free. A failure
  // escaping `f` is logged with the stack ("sync exe panic:...") and the handle goes back to the
  // pool. Any task.
  void RunWithPooledHandle(const std::function<void(Conn&)>& f);

  // Waits until every write task posted so far has finished. Does not wait for reads, stops
  // nothing. Any task.
  void Close();

  // Ends both runners after the task each is running (write retries end too), drops the tasks
  // still queued and closes every handle. Any task but a runner's; for tests and orderly shutdown.
  void Stop();

  // True between a successful Init and Stop. Any task.
  bool Ready() const;

  // Tasks waiting in the read and write queues (0 while not open). Any task; takes each queue's
  // lock briefly.
  struct QueueLens {
    std::size_t read = 0;
    std::size_t write = 0;
  };
  QueueLens QueueLengths() const;

 private:
  struct TaskMgr;
  mutable std::mutex mu_;
  std::shared_ptr<TaskMgr> rTask_, wTask_;
  struct Pool;
  std::shared_ptr<Pool> conns_;
};

// The process-wide instance ("mgr") and the package-level operations acting on it.
DB& Mgr();
Err Init(const std::string& usr, const std::string& pswd, const std::string& ip, uint16_t port,
         const std::string& dbName);
void Read(std::unique_ptr<IDBTask> t);
void Write(std::unique_ptr<IDBTask> t);
bool TryRead(std::unique_ptr<IDBTask> t);
void RunWithPooledHandle(const std::function<void(Conn&)>& f);

}  // namespace com::database::db
