// Opening a URL in the user's default browser.
#pragma once

#include <string>
#include <string_view>

namespace browsers {

// Hands url to the desktop's URL handler (Windows "explorer", Linux
// xdg-open) in a background task and returns at once. The outcome, a failure
// to start included, is ignored. The URL reaches the handler as one argument,
// never through a shell. Only web URLs are opened: the sign-in URL comes from
// the controller, and the handler would also run a file path or any other
// scheme it knows. Anything else is logged and nothing is launched.
void OpenURL(std::string url);

// Whether url is an absolute http or https URL with a host, free of control
// characters.
bool IsWebURL(std::string_view url);

// The raw Windows command line for explorer: a blank, then the URL in double
// quotes. A quote inside the URL is percent-encoded (it is never valid there)
// so that it cannot end the argument and smuggle another one in.
std::wstring ExplorerCommandLine(std::string_view url);

namespace detail {
// IsWebURL, with an error record when it is not.
bool AllowOpen(std::string_view url);
}  // namespace detail

namespace testing {
// Linux: the program run with the URL (xdg-open by default).
void SetOpener(std::string program);
}  // namespace testing

}  // namespace browsers
