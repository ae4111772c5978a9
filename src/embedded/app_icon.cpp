#include "embedded/app_icon.h"

namespace embedded {

namespace {

// app_icon.ico, drawn by app_icon.py; the build turns it into this array.
constexpr unsigned char kIco[] = {
#include "embedded/app_icon_bytes.inc"
};

}  // namespace

std::string_view AppIconIco() { return {reinterpret_cast<const char*>(kIco), sizeof kIco}; }

}  // namespace embedded
