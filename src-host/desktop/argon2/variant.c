/* The entry points of one build of the Argon2 reference sources. The same
 * sources are compiled once per instruction set, each build with its own
 * ARGON2_VARIANT; after the build is linked into one object, only these
 * names stay global, so the builds cannot resolve into one another. */
#include <argon2.h>

#define ARGON2_JOIN2(a, b) a##b
#define ARGON2_JOIN(a, b) ARGON2_JOIN2(a, b)

int ARGON2_JOIN(kestrelane_argon2_ctx_, ARGON2_VARIANT)(argon2_context *context, argon2_type type) {
  return argon2_ctx(context, type);
}

const char *ARGON2_JOIN(kestrelane_argon2_error_message_, ARGON2_VARIANT)(int code) {
  return argon2_error_message(code);
}
