#pragma once

// Internal: the C interface's event: what RAsrEvent delivered, with the reading of it made once.

#include <memory>
#include <string>

#include <vessik/speech/RAsrEvent.h>

#include "c/EventReading.h"

struct rasr_event {
    int type = 0;
    int code = 0;
    std::string message;
    com::vessik::speech::internal::EventReading reading;
};

namespace com {
namespace vessik {
namespace speech {
namespace internal {

/// The C event for `event`, which it takes over and frees.
std::unique_ptr<rasr_event> toCEvent(RAsrEvent* event);

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
