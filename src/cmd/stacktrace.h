// The calling thread's call stack as text, for the "unhandled panic" record.
#pragma once

#include <string>

namespace cmd {

std::string CurrentStack();

}  // namespace cmd
