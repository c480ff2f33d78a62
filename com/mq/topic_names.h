// The names the bus daemon accepts for topics and channels.
#pragma once

#include <string_view>

namespace com::mq {

// True for a valid NSQ topic name: 1 to 64 of [.a-zA-Z0-9_-], optionally ending in "#ephemeral".
bool IsValidTopicName(std::string_view name);
// Same rule for channel names.
bool IsValidChannelName(std::string_view name);

}  // namespace com::mq
