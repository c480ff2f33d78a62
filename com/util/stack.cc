#include "com/util/stack.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>

#include <execinfo.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

#include "com/log/log.h"

namespace com::util {

namespace {

struct Frame {
  std::string func;
  std::string file;
  int line = 0;
};

// libbacktrace reports its own troubles here (for example a module without debug info); the
// frames concerned still get a line from the symbol table, so there is nothing to add.
void ignoreError(void*, const char*, int) {}

// One state for the whole process: it caches the parsed debug info and is safe to share.
backtrace_state* state() {
  static backtrace_state* st = backtrace_create_state(nullptr, /*threaded=*/1, ignoreError, nullptr);
  return st;
}

std::string demangle(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;  // a plain C name, or not mangled
  std::string s(out);
  std::free(out);
  return s;
}

int collectPc(void* data, uintptr_t pc) {
  // The unwinder ends some stacks with a null return address (reported as 0 or ~0).
  if (pc != 0 && pc != UINTPTR_MAX) static_cast<std::vector<uintptr_t>*>(data)->push_back(pc);
  return 0;
}

struct PcFrames {
  std::vector<Frame>* out;
  uintptr_t pc;
  bool any = false;
};

void symbolName(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  if (symname != nullptr) *static_cast<std::string*>(data) = symname;
}

void symbolStart(void* data, uintptr_t, const char*, uintptr_t symval, uintptr_t) {
  *static_cast<uintptr_t*>(data) = symval;
}

// The index of the first of `pcs` that lies in the function starting at `fn`, or pcs.size().
// Frames are told by the symbol table, not by position: how many frames a sanitizer's interceptors
// or the unwinder itself add in front differs from build to build.
size_t findFunction(backtrace_state* st, const std::vector<uintptr_t>& pcs, const void* fn) {
  const auto want = reinterpret_cast<uintptr_t>(fn);
  for (size_t i = 0; i < pcs.size(); ++i) {
    uintptr_t start = 0;
    backtrace_syminfo(st, pcs[i], symbolStart, ignoreError, &start);
    if (start == want) return i;
  }
  return pcs.size();
}

// The symbol-table name of `pc`: libbacktrace's view first, then the dynamic linker's.
std::string nameFromSymbols(uintptr_t pc) {
  std::string name;
  if (backtrace_state* st = state()) backtrace_syminfo(st, pc, symbolName, ignoreError, &name);
  if (name.empty()) {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_sname != nullptr) name = info.dli_sname;
  }
  return demangle(name.empty() ? nullptr : name.c_str());
}

// Called once per function at `pc`: inlined calls first, then the function that holds them.
int addFrame(void* data, uintptr_t, const char* filename, int lineno, const char* function) {
  auto* d = static_cast<PcFrames*>(data);
  d->any = true;
  Frame f;
  f.func = function != nullptr ? demangle(function) : nameFromSymbols(d->pc);
  if (filename != nullptr) {
    f.file = filename;
    f.line = lineno;
  }
  d->out->push_back(std::move(f));
  return 0;
}

// Where the exception this thread threw last came from. By the time a catch block runs, the frames
// between the throw and the catch are gone; the throw hook below keeps their return addresses so
// that a stack printed during recovery still shows the failure's origin.
struct ThrowSite {
  const void* object = nullptr;
  int depth = 0;
  void* pcs[64];
};
thread_local ThrowSite lastThrow;

// The thrown object of the exception being handled on this thread, or nullptr.
const void* currentExceptionObject() {
  std::exception_ptr e = std::current_exception();
  if (!e) return nullptr;
  // libstdc++'s exception_ptr holds exactly the pointer to the thrown object.
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  return *reinterpret_cast<const void* const*>(&e);
}

std::vector<Frame> framesOf(backtrace_state* st, const std::vector<uintptr_t>& pcs) {
  std::vector<Frame> frames;
  for (uintptr_t pc : pcs) {
    PcFrames d{&frames, pc};
    backtrace_pcinfo(st, pc, addFrame, ignoreError, &d);
    if (!d.any) {
      frames.push_back(Frame{nameFromSymbols(pc), {}, 0});
      continue;
    }
    // Debug info often names a function without its scope ("TestBody"); the symbol table has
    // the full name of the function that is not inlined, which is the last one of this pc.
    if (std::string full = nameFromSymbols(pc); !full.empty()) frames.back().func = std::move(full);
  }
  return frames;
}

}  // namespace

// Any task, also inside a catch block. Outside recovery it walks the live stack. Inside a catch
// block it shows LogStack, the recovery frames down to the function that caught, then the frames
// from the throw site outwards (which include the catching function and its callers), each once.
__attribute__((noinline)) void LogStack() {
  backtrace_state* st = state();
  std::vector<Frame> frames;
  if (st != nullptr) {
    std::vector<uintptr_t> pcs;
    backtrace_simple(st, 0, collectPc, ignoreError, &pcs);
    // The stack starts at this function's own frame.
    if (size_t self = findFunction(st, pcs, reinterpret_cast<const void*>(&LogStack)); self < pcs.size())
      pcs.erase(pcs.begin(), pcs.begin() + static_cast<std::ptrdiff_t>(self));
    frames = framesOf(st, pcs);
    const void* handling = currentExceptionObject();
    if (handling != nullptr && handling == lastThrow.object && lastThrow.depth > 1) {
      // backtrace() gives return addresses: step back into the call.
      std::vector<uintptr_t> origin;
      for (int i = 0; i < lastThrow.depth; ++i) origin.push_back(reinterpret_cast<uintptr_t>(lastThrow.pcs[i]) - 1);
      // The throw site is the caller of the throw hook: drop the hook and whatever lies inside it.
      size_t hook = findFunction(st, origin, reinterpret_cast<const void*>(&__cxxabiv1::__cxa_throw));
      origin.erase(origin.begin(), origin.begin() + static_cast<std::ptrdiff_t>(hook < origin.size() ? hook + 1 : 0));
      std::vector<Frame> thrown = framesOf(st, origin);
      // The first live frame that the throw-site stack also holds is the catching function.
      size_t keep = frames.size();
      for (size_t i = 1; i < frames.size() && keep == frames.size(); ++i)
        for (const auto& t : thrown)
          if (!t.func.empty() && t.func == frames[i].func) {
            keep = i;
            break;
          }
      if (keep < frames.size()) {
        frames.resize(keep);
        frames.insert(frames.end(), thrown.begin(), thrown.end());
      }
    }
  }
  for (size_t depth = 0; depth < frames.size(); ++depth) {
    const Frame& f = frames[depth];
    com::log::Errorf("frame {}:[func:{},file:{},line:{}]\n", depth, f.func, f.file, f.line);
  }
}

}  // namespace com::util

// Every throw in the process passes here first: remember where it came from, then throw for real.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*dest)(void*)) {
  using Real = void (*)(void*, std::type_info*, void (*)(void*));
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "__cxa_throw"));
  auto& site = com::util::lastThrow;
  site.object = object;
  site.depth = backtrace(site.pcs, 64);
  real(object, type, dest);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1
