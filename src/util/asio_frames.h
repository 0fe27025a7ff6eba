#pragma once
// GCC 12 takes the operator new and delete of Asio's coroutine frames for a mismatched pair once enough
// of them are inlined into one coroutine (-Wmismatched-new-delete); they are Asio's own matched pair.
// A source file whose coroutines meet it includes this, which silences that one warning for the file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
