/*
 * Builds one configuration message from a folder in four passes: tables, INI values, word lists
 * and other files. Each pass lists its directory in sorted order and appends to the output. Table
 * lines and INI values go through Expand, which gathers the names of unset variables across all
 * files, so that a single error at the end can list them. A file that does not open or has the
 * wrong form stops the load at once, with earlier entries already in the output, so callers should
 * use it only on success.
 */
#include "tools/manage/folder.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace tools::manage {

namespace fs = std::filesystem;

namespace {

// A directory that does not exist gives an empty list, which is what makes "dirtywords" and
// "other" optional. An empty `ext` takes every regular file; subfolders are not entered.
std::vector<fs::path> filesIn(const fs::path& dir, std::string_view ext) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    if (!ext.empty() && e.path().extension() != ext) continue;
    out.push_back(e.path());
  }
  // Directory iteration has no defined order; sorting makes the message the same on every run.
  std::sort(out.begin(), out.end());
  return out;
}

// An empty file and one that does not open both give no lines, so the caller has to look at `err`
// to tell them apart.
std::vector<std::string> readLines(const fs::path& p, std::string& err) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    err = "cannot read " + p.string();
    return {};
  }
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    // Binary mode keeps the CR of CRLF files, so it is removed here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

// The result points into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Copies plain text and replaces each reference in one pass. With X unset, "a${X:-b}c" has its
// reference from 1 to 7, so `inner` is "X:-b", the default "b" is used and the result is "abc". A
// "${" that is never closed stays as written.
std::string Expand(std::string_view text, const std::map<std::string, std::string>* env, std::string* missing) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t at = text.find("${", i);
    size_t end = at == std::string_view::npos ? at : text.find('}', at + 2);
    if (at == std::string_view::npos || end == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, at - i));
    std::string_view inner = text.substr(at + 2, end - at - 2);
    std::string_view name = inner, def;
    bool hasDefault = false;
    // The first ":-" splits name from default. "${X:-}" has an empty default, which still counts
    // as one, so X is not reported missing.
    if (size_t d = inner.find(":-"); d != std::string_view::npos) {
      name = inner.substr(0, d);
      def = inner.substr(d + 2);
      hasDefault = true;
    }
    std::string value;
    bool set = false;
    if (env != nullptr) {
      auto it = env->find(std::string(name));
      set = it != env->end() && !it->second.empty();
      if (set) value = it->second;
    } else if (const char* v = std::getenv(std::string(name).c_str()); v != nullptr && *v != '\0') {
      set = true;
      value = v;
    }
    if (set) {
      out += value;
    } else if (hasDefault) {
      out.append(def);
    } else if (missing != nullptr) {
      // A name is added for each use, so one used twice is listed twice.
      if (!missing->empty()) *missing += ", ";
      missing->append(name);
    }
    // Goes on behind the brace, so a "${" inside an inserted value is not expanded again.
    i = end + 1;
  }
  return out;
}

com::util::Err LoadFolder(const std::string& dirName, pb::MsgOriginalCfgs& out) {
  const fs::path dir(dirName);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return "no configuration folder " + dirName;
  std::string err, missing;

  for (const auto& p : filesIn(dir, ".txt")) {
    auto lines = readLines(p, err);
    if (!err.empty()) return err;
    auto* t = out.add_tablecfgs();
    t->set_filename(p.stem().string());
    bool titled = false;
    for (const auto& l : lines) {
      // Blank lines before the title are skipped too. Only the test is trimmed: the line itself is
      // sent with its leading and trailing tabs.
      if (trim(l).empty()) continue;
      std::string line = Expand(l, nullptr, &missing);
      if (!titled) {
        t->set_title(line);
        titled = true;
      } else {
        t->add_lines(line);
      }
    }
    if (!titled) return "table " + p.string() + " has no title line";
  }

  for (const auto& p : filesIn(dir, ".ini")) {
    auto lines = readLines(p, err);
    if (!err.empty()) return err;
    // Starts empty for each file, so a section does not carry over into the next one.
    std::string section;
    for (const auto& raw : lines) {
      std::string_view l = trim(raw);
      // Comments are dropped before expansion, so a variable named only in a comment is not
      // reported missing.
      if (l.empty() || l.front() == ';' || l.front() == '#') continue;
      if (l.front() == '[' && l.back() == ']') {
        section = std::string(trim(l.substr(1, l.size() - 2)));
        continue;
      }
      // Splits at the first "=", so the value may contain more of them.
      size_t eq = l.find('=');
      if (eq == std::string_view::npos) return p.string() + ": \"" + std::string(l) + "\" is not key = value";
      std::string key(trim(l.substr(0, eq)));
      auto* kv = out.add_inicfg();
      // "host = x" under "[db]" is sent as "[db]host"; a key above the first section is sent bare.
      kv->set_key(section.empty() ? key : "[" + section + "]" + key);
      kv->set_value(Expand(trim(l.substr(eq + 1)), nullptr, &missing));
    }
  }

  for (const auto& p : filesIn(dir / "dirtywords", ".txt")) {
    auto lines = readLines(p, err);
    if (!err.empty()) return err;
    auto* list = out.add_dirtywords();
    list->set_key(p.stem().string());
    for (const auto& l : lines) {
      if (auto w = trim(l); !w.empty()) list->add_value(std::string(w));
    }
  }

  for (const auto& p : filesIn(dir / "other", "")) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return "cannot read " + p.string();
    std::stringstream body;
    body << in.rdbuf();
    auto* f = out.add_othercfgs();
    f->set_filename(p.stem().string());
    std::string ext = p.extension().string();
    // extension() keeps the dot, so "map.json" is sent as "map" and "json". The empty case is kept
    // apart because substr(1) throws on an empty string.
    f->set_fileext(ext.empty() ? ext : ext.substr(1));
    f->set_filebody(body.str());
  }

  if (!missing.empty()) {
    // Names only: the values may be secrets.
    return "environment variables not set (and no default): " + missing;
  }
  return std::nullopt;
}

}  // namespace tools::manage
