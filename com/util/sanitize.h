// Which sanitizer this translation unit is built with, the same under GCC and clang: GCC says so
// with __SANITIZE_ADDRESS__ / __SANITIZE_THREAD__, clang with __has_feature (it does not define
// the thread macro). Both names are always defined, to 0 or 1, so use them with #if.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GAME_SANITIZE_ADDRESS 1
#endif
#if __has_feature(thread_sanitizer)
#define GAME_SANITIZE_THREAD 1
#endif
#endif

#if !defined(GAME_SANITIZE_ADDRESS) && defined(__SANITIZE_ADDRESS__)
#define GAME_SANITIZE_ADDRESS 1
#endif
#if !defined(GAME_SANITIZE_THREAD) && defined(__SANITIZE_THREAD__)
#define GAME_SANITIZE_THREAD 1
#endif

#ifndef GAME_SANITIZE_ADDRESS
#define GAME_SANITIZE_ADDRESS 0
#endif
#ifndef GAME_SANITIZE_THREAD
#define GAME_SANITIZE_THREAD 0
#endif

#if GAME_SANITIZE_THREAD
#include <sanitizer/tsan_interface.h>
#endif

namespace com::util {

// The RPC library orders a reactor's work: what precedes StartCall, StartRead, StartWrite,
// StartWritesDone or Finish happens before the matching reaction, and every reaction before
// OnDone. The library is not built for ThreadSanitizer, which therefore cannot see that order;
// these tell it, keyed by the reactor. They compile to nothing in other builds.
inline void HandToLibrary([[maybe_unused]] const void* reactor) {
#if GAME_SANITIZE_THREAD
  __tsan_release(const_cast<void*>(reactor));
#endif
}
inline void TakeFromLibrary([[maybe_unused]] const void* reactor) {
#if GAME_SANITIZE_THREAD
  __tsan_acquire(const_cast<void*>(reactor));
#endif
}

// Brackets one reaction: it sees what was handed to the library before, and what it does is
// handed on to the reactions after it.
class LibraryReaction {
 public:
  explicit LibraryReaction(const void* reactor) : reactor_(reactor) { TakeFromLibrary(reactor_); }
  ~LibraryReaction() { HandToLibrary(reactor_); }
  LibraryReaction(const LibraryReaction&) = delete;
  LibraryReaction& operator=(const LibraryReaction&) = delete;

 private:
  const void* reactor_;
};

}  // namespace com::util
