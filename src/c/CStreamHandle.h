#pragma once

// Internal: the rasr_stream handle, shared by the translation units of the C interface that
// take one.

#include <string>

#include "c/CStream.h"

struct rasr_stream {
    explicit rasr_stream(const std::string& key) : impl(key) {}
    com::vessik::speech::internal::CStream impl;
};
