/*
 * Writes a bus configuration into a fresh temporary folder, starts dbus-daemon on it and reads the
 * address it prints. That first output line also signals that the daemon is ready for clients.
 */
#include "utils/testbus/private_bus.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <system_error>

namespace testbus {

bool PrivateBus::Start(Kind kind) {
  char tmpl[] = "/tmp/varnell-bus-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  dir_ = tmpl;
  // The daemon makes its socket 0777; the folder must let other accounts in.
  chmod(dir_.c_str(), 0755);
  auto conf = dir_ / "bus.conf";
  std::ofstream(conf) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>)" << (kind == Kind::System ? "system" : "session")
                      << "</type><listen>unix:dir=" << dir_.string() << R"(</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/>
<allow receive_sender="*"/><allow send_type="signal"/><allow user="*"/></policy></busconfig>)";
  if (!daemon_.Start({"dbus-daemon", "--nofork", "--nopidfile", "--print-address=1", "--config-file=" + conf.string()})) {
    return false;
  }
  // If the daemon could not be executed, its output ends without a line and Start returns false.
  return daemon_.Line(address_) && !address_.empty();
}

PrivateBus::~PrivateBus() {
  // The daemon goes first, since its socket lives in the folder; the error_code overload keeps the
  // destructor from throwing.
  daemon_.Stop();
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace testbus
