#pragma once
// The pictures in tests/data/engine/ as the models take them.
#include <string>

#include "platform/image.h"

namespace figsplit {

// tests/data/engine/`name` as packed RGB (a failure is added to the running test).
RgbImage readRgbPng(const std::string& name);

}  // namespace figsplit
