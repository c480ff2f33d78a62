// The client message table: every envelope received on a gateway stream is dispatched by its
// identifier to the handler registered for it.
#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "com/util/error.h"

namespace game::online {
class Session;
}

namespace game::network {

// The two errors that end a stream when dispatch fails; they become the stream's status message.
inline constexpr std::string_view errNoHandler = "api not defined";
inline constexpr std::string_view errUndecodableBody = "parser msg error";

// Makes a new empty body message of the type the handler expects; nullptr when the message has no
// body (the handler then gets nullptr whatever the payload holds).
using CreateFunc = std::function<std::shared_ptr<google::protobuf::Message>()>;
// Handles one decoded body on the session it came on. Runs on the session's loop.
using HandleFunc =
    std::function<void(std::shared_ptr<google::protobuf::Message> msg, const std::shared_ptr<online::Session>& s)>;

struct ClientMessageHandler {
  CreateFunc createFunc;
  HandleFunc handleFunc;
};

class ClientMessageTable {
 public:
  // A table of `size` empty slots.
  explicit ClientMessageTable(size_t size) : handlers(size) {}

  // Stores a handler in slot `id`, replacing any earlier one; an id outside the table is ignored.
  // Start-up only.
  void Register(uint32_t id, CreateFunc create, HandleFunc handle);

  // The handler in slot `id`, or nullptr when the slot is empty, outside the table or has no
  // createFunc. Any task; never waits.
  const ClientMessageHandler* getHandler(uint16_t id) const;

  // A new body decoded from `data`, nullptr for a handler without body; errUndecodableBody when `data`
  // does not decode.
  static std::shared_ptr<google::protobuf::Message> parseMsg(const ClientMessageHandler& h, const std::string& data,
                                                             com::util::Err* err);

  // Dispatches one client message: looks the handler up, decodes the payload and calls it; at trace
  // level logs "handle [id]name cost:elapsed, msg:body". Returns errNoHandler or errUndecodableBody;
  // exceptions from the handler pass through. Session's loop.
  com::util::Err handle(uint16_t id, const std::string& data, const std::shared_ptr<online::Session>& s) const;

  std::vector<std::unique_ptr<ClientMessageHandler>> handlers;
};

// 65535 slots: identifiers 0 to 65534. Filled during start-up, read-only afterwards.
extern ClientMessageTable clientMessageTable;

// Registers the handler of a client message (a MsgIDC2S value). A second registration for the same
// identifier replaces the first. Start-up only, before the stream server serves.
void RegisterClientHandler(uint32_t msgID, CreateFunc create, HandleFunc handle);

// Typed form: the body is decoded into a new M and handed over as a shared_ptr<M>.
template <class M>
void RegisterClientHandler(
    uint32_t msgID, std::function<void(std::shared_ptr<M> msg, const std::shared_ptr<online::Session>& s)> handle) {
  RegisterClientHandler(
      msgID, [] { return std::make_shared<M>(); },
      [handle = std::move(handle)](std::shared_ptr<google::protobuf::Message> m,
                                   const std::shared_ptr<online::Session>& s) {
        handle(std::static_pointer_cast<M>(std::move(m)), s);
      });
}

}  // namespace game::network
