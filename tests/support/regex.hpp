// <regex> without GCC 12's false -Wmaybe-uninitialized about the std::function in its
// automaton's states (GCC bug 105562), which optimised and sanitizer builds print at every use.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
