/*
 * Holds topic and channel names to one shared rule through validName.
 */
#include "com/mq/topic_names.h"

namespace com::mq {

namespace {
// 1 to 64 characters in all, "#ephemeral" included.
bool validName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  constexpr std::string_view eph = "#ephemeral";
  // "orders#ephemeral" is cut to "orders" before the character check. A bare "#ephemeral" is not
  // longer than the suffix, stays whole and fails on its '#'.
  if (name.size() > eph.size() && name.substr(name.size() - eph.size()) == eph) {
    name.remove_suffix(eph.size());
  }
  if (name.empty()) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}
}  // namespace

bool IsValidTopicName(std::string_view name) { return validName(name); }
bool IsValidChannelName(std::string_view name) { return validName(name); }

}  // namespace com::mq
