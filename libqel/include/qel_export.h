#pragma once
// Export macro of libQel: the library is built with hidden visibility, and
// only what carries QEL_EXPORT is visible to its users.

#if defined(_WIN32)
#  if defined(QEL_BUILDING)
#    define QEL_EXPORT __declspec(dllexport)
#  else
#    define QEL_EXPORT __declspec(dllimport)
#  endif
#else
#  define QEL_EXPORT __attribute__((visibility("default")))
#endif
