// The text of a message printed from its encoding, against the text of the decoded message.
// Input: the first byte picks the message type (among every type of the schema), the rest is the
// encoding. Whenever the encoding decodes and the walk prints it, both texts must be the same.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>

#include "pb/registry.h"

namespace {

void collect(const google::protobuf::Descriptor* d, std::vector<const google::protobuf::Descriptor*>& out) {
  if (!d->options().map_entry()) out.push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) collect(d->nested_type(i), out);
}

const std::vector<const google::protobuf::Descriptor*>& types() {
  static const std::vector<const google::protobuf::Descriptor*> all = [] {
    std::vector<const google::protobuf::Descriptor*> v;
    for (const google::protobuf::FileDescriptor* f : pb::SchemaFiles()) {
      for (int i = 0; i < f->message_type_count(); ++i) collect(f->message_type(i), v);
    }
    return v;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const google::protobuf::Descriptor* type = types()[data[0] % types().size()];
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string line = "data:";
  if (!pb::AppendTextOfEncoded(line, *type, bytes)) {
    if (line != "data:") __builtin_trap();  // a walk that gives up leaves the line as it was
    return 0;
  }
  std::unique_ptr<google::protobuf::Message> m = pb::NewMessage(type->full_name());
  if (!m->ParseFromString(bytes)) return 0;
  if (line != "data:" + pb::TextOf(*m)) __builtin_trap();
  return 0;
}
