// Symbol visibility of the host library's public API.
#ifndef TAZ_EXPORT_H
#define TAZ_EXPORT_H

// The library is built with hidden visibility; only what carries TAZ_API is
// part of its interface.
#if defined(__GNUC__)
#define TAZ_API __attribute__((visibility("default")))
#else
#define TAZ_API
#endif

#endif  // TAZ_EXPORT_H
