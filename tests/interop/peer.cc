// bus_peer: this server's bus layer alone (game::bus), for the interoperability test.
//
//   bus_peer <server id> <nsqd tcp host:port> <lookup http host:port>
//
// Subscribes like the server, prints "ready" once subscribed, then:
//   5002 with a StringValue "X" on any subscription  ->  SendToCenter(2500, "X")
//   6750 (any body)                                 ->  each of the five sends once, value "all"
//   a heartbeat Broadcast(1, "hb") every second.
// Ends when standard input closes.
#include <google/protobuf/wrappers.pb.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "com/log/log.h"
#include "game/bus/bus.h"
#include "game/setup/setup.h"

using google::protobuf::StringValue;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: bus_peer <id> <nsqd tcp addr> <lookup http addr>\n";
    return 2;
  }
  com::log::SetLevel(6);
  auto& s = game::setup::Setup;
  s.ID = uint32_t(std::stoul(argv[1]));
  s.NSQ = argv[2];
  s.NSQLookup = {argv[3]};
  game::bus::MakeSession();
  game::bus::RegisterHandler<StringValue>(5002, [](std::shared_ptr<StringValue> m, uint16_t) {
    StringValue reply;
    reply.set_value(m->value());
    game::bus::SendToCenter(2500, reply);
  });
  game::bus::RegisterHandler(
      6750, [] { return std::shared_ptr<google::protobuf::Message>(); },
      [](std::shared_ptr<google::protobuf::Message>, uint16_t) {
        StringValue all;
        all.set_value("all");
        game::bus::SendToCenter(2500, all);
        game::bus::SendToAccount(1500, all);
        game::bus::SendToFightCenter(3502, all);
        game::bus::Broadcast(1, all);
        game::bus::SendToManage(6500);
      });
  game::bus::Subscribe();
  std::cout << "ready" << std::endl;

  std::atomic<bool> done{false};
  std::thread beat([&] {
    StringValue hb;
    hb.set_value("hb");
    while (!done) {
      game::bus::Broadcast(1, hb);
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  done = true;
  beat.join();
  com::log::Flush();
  std::_Exit(0);  // the bus session lives as long as the process
}
