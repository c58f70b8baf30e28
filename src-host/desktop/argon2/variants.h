#pragma once
// The builds of the Argon2 reference sources this program carries, each
// compiled for one instruction set (see CMakeLists.txt). Which one runs is
// chosen in kdf.cpp by what the processor offers.
#include <argon2.h>

#define KESTRELANE_ARGON2_VARIANT(v)                                                  \
  extern "C" int kestrelane_argon2_ctx_##v(argon2_context* context, argon2_type type); \
  extern "C" const char* kestrelane_argon2_error_message_##v(int code);

#if defined(__x86_64__)
KESTRELANE_ARGON2_VARIANT(avx512)
KESTRELANE_ARGON2_VARIANT(avx2)
KESTRELANE_ARGON2_VARIANT(ssse3)
KESTRELANE_ARGON2_VARIANT(sse2)
#else
KESTRELANE_ARGON2_VARIANT(ref)
#endif

#undef KESTRELANE_ARGON2_VARIANT
