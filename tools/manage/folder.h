// A folder of configuration files as one MsgOriginalCfgs, the way the manage server sends it.
//
//   <dir>/*.txt              one text table each: the file name without .txt is the table name,
//                            the first line is the title, every further non-blank line a data line
//   <dir>/*.ini              INI values: "[section]" lines, "key = value" lines (sent as
//                            "[section]key"), ";" or "#" comment lines
//   <dir>/dirtywords/*.txt   one word list each, named by the file, one word a line
//   <dir>/other/*            other files, sent as bytes (name without extension, extension)
//
// In table and INI lines, ${NAME} and ${NAME:-default} are replaced by the environment variable
// NAME (or the default when NAME is unset or empty), so secrets such as the database password
// stay out of the folder. Files are read in name order.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "com/util/error.h"
#include "pb/msg_config.pb.h"

namespace tools::manage {

// Fills `out` from `dir`. An unreadable file or an empty table file is an error; a missing
// folder is an error too. Any task.
com::util::Err LoadFolder(const std::string& dir, pb::MsgOriginalCfgs& out);

// `text` with ${NAME} / ${NAME:-default} replaced from `env` (nullptr: the process environment).
// An unset name without a default becomes empty and is added to `missing`.
std::string Expand(std::string_view text, const std::map<std::string, std::string>* env, std::string* missing);

}  // namespace tools::manage
