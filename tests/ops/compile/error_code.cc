// Compiled, never run, by two ctest tests: with a listed code it compiles, and with
// HAVREL_UNLISTED_CODE defined the compiler must refuse it, naming the list.
#include "api/error_codes.h"

#ifdef HAVREL_UNLISTED_CODE
constexpr havrel::api::ErrorCode kChecked("no_such_code_anywhere");
#else
constexpr havrel::api::ErrorCode kChecked("invalid_request");
#endif
static_assert(kChecked.text() == kChecked.text());
