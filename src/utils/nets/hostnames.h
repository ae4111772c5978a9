// How host names are compared: as DNS compares them (ASCII case folded,
// RFC 4343) and with one trailing dot naming the same host as none
// ("app.corp.internal." is the fully qualified "app.corp.internal").
// Every place that matches a host name against another uses these, so that
// a name the DNS server answers is also one the proxy paths route.
#pragma once

#include <string>
#include <string_view>

namespace nets {

// The form under which host names are keyed and compared: letters A-Z
// folded to a-z (no other byte changes, so address literals stay as they
// are apart from the case of IPv6 hex digits) and one trailing dot removed.
std::string CanonicalHost(std::string_view host);

// CanonicalHost without a copy for the common case: returns `host` itself
// when it already is canonical, otherwise the canonical form written into
// `scratch`. The result is valid as long as both are.
std::string_view CanonicalHost(std::string_view host, std::string& scratch);

// Whether two host names name the same host under CanonicalHost.
bool SameHost(std::string_view a, std::string_view b);

}  // namespace nets
