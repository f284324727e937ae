#pragma once

/// @file
/// The shared library exports only what is marked here; everything else stays internal.
#if defined(VESSIK_SPEECH_BUILDING)
#define VESSIK_SPEECH_API __attribute__((visibility("default")))
#else
/// Marks a class or function as part of the library's API: exported from the shared library
/// (which hides every other symbol).
#define VESSIK_SPEECH_API __attribute__((visibility("default")))
#endif
