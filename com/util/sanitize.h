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
