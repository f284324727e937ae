#pragma once
// The recognition settings a client asks for: the "config" object of START and of a one-shot
// request, validated member by member.

#include <string>

#include <rapidjson/document.h>

#include "Engine.h"

namespace rasr_emulator {

// Fills `out` from `config` for a recognition in `mode`; empty on success, else what is wrong
// (naming the member), `out` untouched. Members left out keep the defaults of Settings.
std::string parseSettings(const rapidjson::Value& config, Mode mode, Settings* out);

}  // namespace rasr_emulator
