// Opening a URL in the user's default browser.
#pragma once

#include <string>
#include <string_view>

namespace browsers {

// Hands url to the desktop's URL handler (Windows "explorer", Linux
// xdg-open) in a background task and returns at once. The outcome, a failure
// to start included, is ignored. The URL reaches the handler as one argument,
// never through a shell.
void OpenURL(std::string url);

// The raw Windows command line for explorer: a blank, then the URL in double
// quotes. A quote inside the URL is percent-encoded (it is never valid there)
// so that it cannot end the argument and smuggle another one in.
std::wstring ExplorerCommandLine(std::string_view url);

namespace testing {
// Linux: the program run with the URL (xdg-open by default).
void SetOpener(std::string program);
}  // namespace testing

}  // namespace browsers
