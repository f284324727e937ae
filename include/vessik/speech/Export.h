#pragma once

// The shared library exports only what is marked here; everything else stays internal.
#if defined(VESSIK_SPEECH_BUILDING)
#define VESSIK_SPEECH_API __attribute__((visibility("default")))
#else
#define VESSIK_SPEECH_API __attribute__((visibility("default")))
#endif
