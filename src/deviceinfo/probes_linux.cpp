// Linux counterparts of the Windows facts: /etc/machine-id, the DMI tables
// in sysfs, /sys/class/net, /etc/os-release and the TPM device.
#include "deviceinfo/probes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "deviceinfo/rules.h"
#include "deviceinfo/tpm.h"

namespace deviceinfo {
namespace {

namespace fs = std::filesystem;

// Blank text comes out empty: the first erase removes everything and the second then has an empty
// range. The unsigned char parameter matters because isspace is undefined for negative values,
// which plain char can hold for non-ASCII bytes.
std::string trim(std::string s) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), blank));
  s.erase(std::find_if_not(s.rbegin(), s.rend(), blank).base(), s.end());
  return s;
}

// An empty file is a success with empty text: inserting no characters sets the fail bit on ss, not
// on in. Callers that need content therefore test for emptiness as well as ok().
errors::Result<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return errors::Error::New("failed to read " + p.string() + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return errors::Error::New("failed to read " + p.string());
  return ss.str();
}

// Files under /proc and /sys usually end in a newline, which would otherwise end up in ids and
// names and break exact comparisons such as the process name lookup.
errors::Result<std::string> readTrimmed(const fs::path& p) {
  auto r = readFile(p);
  if (!r.ok()) return r;
  return trim(std::move(r.value()));
}

// Daemons of antivirus products and the names they are reported under.
const std::map<std::string, std::string>& knownAntivirus() {
  // Keys are compared with /proc/<pid>/comm, which the kernel cuts to 15 characters, so a longer
  // daemon name has to be entered in its shortened form.
  static const std::map<std::string, std::string> table{
      {"clamd", "ClamAV"},
      {"clamonacc", "ClamAV"},
  };
  return table;
}

// Holds nothing but the root path and reads its sources again on every call; caching is left to
// DeviceInfo. File reads go through path() and follow the root, while uname and gethostname
// describe the running machine whatever the root is.
class LinuxProbes final : public Probes {
 public:
  explicit LinuxProbes(std::string root) : root_(root.empty() ? "/" : std::move(root)) {}

  errors::Result<std::string> HostId() override {
    auto id = readTrimmed(path("etc/machine-id"));
    if (!id.ok()) return id;
    auto uuid = MachineIdAsUuid(id.value());
    // Turning the empty string into an error means that a successful result is never empty.
    if (uuid.empty()) return errors::Error::New("unexpected machine id format");
    return uuid;
  }

  errors::Result<std::string> TpmEkHash() override {
    // The resource-manager device comes first because the kernel shares it between users, while
    // the raw device admits one opener at a time. The first device that exists decides the result:
    // if it fails, its error is returned and the other is not tried.
    for (const char* dev : {"dev/tpmrm0", "dev/tpm0"}) {
      auto p = path(dev);
      if (!fs::exists(p)) continue;
      return tpm::ReadEkHash([&](std::vector<uint8_t> cmd) { return transmit(p, cmd); });
    }
    return errors::Error::New("no tpm device");
  }

  errors::Result<ProductRecord> ComputerSystemProduct() override {
    // product_uuid is readable by root only; vendor and model are not, so
    // the record is kept whenever any of the three could be read.
    ProductRecord rec;
    auto uuid = readTrimmed(path("sys/class/dmi/id/product_uuid"));
    auto vendor = readTrimmed(path("sys/class/dmi/id/sys_vendor"));
    auto name = readTrimmed(path("sys/class/dmi/id/product_name"));
    if (!uuid.ok() && !vendor.ok() && !name.ok()) return errors::Error::New("no result");
    // A record can succeed with an empty uuid, as it does for a user other than root. That is why
    // GetId checks the uuid for emptiness as well as the error.
    if (uuid.ok()) rec.uuid = uuid.value();
    if (vendor.ok()) rec.vendor = vendor.value();
    if (name.ok()) rec.name = name.value();
    return rec;
  }

  errors::Result<std::string> Hostname() override {
    // Reading the file first lets a fixture root supply the name. An empty or missing file falls
    // through to gethostname.
    if (auto h = readTrimmed(path("proc/sys/kernel/hostname")); h.ok() && !h->empty()) return h;
    char buf[256] = {};
    // Passing one byte less than the buffer keeps the final zero in place, so even a truncated
    // name is terminated.
    if (::gethostname(buf, sizeof buf - 1) != 0) return errors::Error::New(std::string("gethostname: ") + std::strerror(errno));
    return std::string(buf);
  }

  errors::Result<std::string> Arch() override {
    struct utsname u {};
    if (::uname(&u) != 0) return errors::Error::New(std::string("uname: ") + std::strerror(errno));
    return UnameArchName(u.machine);
  }

  std::string OsType() override { return "linux"; }

  OsFacts OS() override {
    OsFacts os;
    std::string release;
    // The copy under /usr/lib is consulted only when the one in /etc can't be read. If neither
    // can, release stays empty and the name ends up as "Linux".
    if (auto r = readFile(path("etc/os-release")); r.ok()) {
      release = r.value();
    } else if (auto r2 = readFile(path("usr/lib/os-release")); r2.ok()) {
      release = r2.value();
    }
    if (auto pretty = OsReleaseValue(release, "PRETTY_NAME"); pretty && !pretty->empty()) {
      os.name = *pretty;
    } else if (auto name = OsReleaseValue(release, "NAME"); name && !name->empty()) {
      os.name = *name;
      // Used without a PRETTY_NAME: a NAME of "Debian GNU/Linux" and a VERSION of "12" give
      // "Debian GNU/Linux 12".
      if (auto v = OsReleaseValue(release, "VERSION"); v && !v->empty()) os.name += " " + *v;
    } else {
      os.name = "Linux";
    }
    // The version is the kernel release, not the distribution's version, which is already part of
    // the name.
    if (auto k = readTrimmed(path("proc/sys/kernel/osrelease")); k.ok() && !k->empty()) {
      os.version = k.value();
    } else {
      struct utsname u {};
      if (::uname(&u) == 0) os.version = u.release;
    }
    return os;
  }

  errors::Result<std::vector<NetAdapter>> NetAdapters() override {
    std::error_code ec;
    fs::directory_iterator it(path("sys/class/net"), ec);
    if (ec) return errors::Error::New("failed to list network adapters: " + ec.message());
    std::vector<NetAdapter> out;
    for (const auto& entry : it) {
      // Adapters without a backing device (bridges, tunnels, veth, lo) are virtual.
      if (!fs::exists(entry.path() / "device", ec)) continue;
      NetAdapter a;
      a.name = entry.path().filename().string();
      a.description = a.name;
      if (auto idx = readTrimmed(entry.path() / "ifindex"); idx.ok()) {
        // stoll throws on text that is not a number or is out of range. The index then stays 0 and
        // the adapter sorts to the front instead of failing the whole list.
        try {
          a.interfaceIndex = std::stoll(idx.value());
        } catch (...) {
        }
      }
      if (auto addr = readTrimmed(entry.path() / "address"); addr.ok()) a.permanentAddress = addr.value();
      // all_of is also true for an empty string, so an unread address takes this branch without
      // effect. The adapter stays in the list with no address, and GetMacAddresses drops it.
      if (std::all_of(a.permanentAddress.begin(), a.permanentAddress.end(), [](char c) { return c == '0' || c == ':'; })) {
        a.permanentAddress.clear();  // an unset address is no hardware address
      }
      out.push_back(std::move(a));
    }
    // Directory iteration has no defined order. Sorting by index gives the record a repeatable
    // address order: eth1 with index 3 and eth0 with index 2 come out as eth0, eth1.
    std::stable_sort(out.begin(), out.end(),
                     [](const NetAdapter& x, const NetAdapter& y) { return x.interfaceIndex < y.interfaceIndex; });
    return out;
  }

  errors::Result<std::string> Domain() override {
    // The DNS domain of the host: its name's suffix, else resolv.conf's
    // "domain" (or first "search") entry; "" outside any domain.
    if (auto h = Hostname(); h.ok()) {
      // "ws-17.corp.example" gives "corp.example". A name that merely ends in a dot, such as
      // "pc.", has no suffix and falls through to resolv.conf.
      if (auto dot = h->find('.'); dot != std::string::npos && dot + 1 < h->size()) return h->substr(dot + 1);
    }
    auto conf = readFile(path("etc/resolv.conf"));
    // A missing file means no domain, not a failure, so GetAttributes records no error for it.
    if (!conf.ok()) return std::string();
    std::istringstream lines(conf.value());
    std::string line, search;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string key, value;
      words >> key >> value;
      // A "domain" line wins even after an earlier "search" line, which is why search is
      // remembered and returned only after the whole file has been read.
      if (key == "domain" && !value.empty()) return value;
      if (key == "search" && search.empty()) search = value;
    }
    return search;
  }

  errors::Result<std::vector<std::string>> Antivirus() override {
    std::error_code ec;
    fs::directory_iterator it(path("proc"), ec);
    if (ec) return errors::Error::New("failed to list processes: " + ec.message());
    std::vector<std::string> out;
    for (const auto& entry : it) {
      auto pid = entry.path().filename().string();
      // Process directories have purely numeric names; this skips entries such as "self" and
      // "sys".
      if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
      auto comm = readTrimmed(entry.path() / "comm");
      if (!comm.ok()) continue;  // the process ended meanwhile
      auto known = knownAntivirus().find(comm.value());
      if (known == knownAntivirus().end()) continue;
      // clamd and clamonacc running together give one "ClamAV". The comparison in
      // GetAttributesProto is sensitive to order, and these entries arrive in directory order, so
      // keep that in mind when adding a second product to the table.
      if (std::find(out.begin(), out.end(), known->second) == out.end()) out.push_back(known->second);
    }
    return out;
  }

  errors::Result<bool> WindowsUpdate() override {
    // Unattended upgrades run when the tool is installed, switched on in
    // APT's periodic settings and its timer is enabled.
    if (!fs::exists(path("usr/bin/unattended-upgrade"))) return false;
    std::string periodic;
    std::error_code ec;
    std::vector<fs::path> parts;
    for (const auto& entry : fs::directory_iterator(path("etc/apt/apt.conf.d"), ec)) parts.push_back(entry.path());
    std::sort(parts.begin(), parts.end());  // APT reads them in this order; later settings win
    for (const auto& part : parts) {
      // The added newline keeps a file without a final one from running into the first line of the
      // next.
      if (auto text = readFile(part); text.ok()) periodic += text.value() + "\n";
    }
    bool enabled = false;
    std::istringstream lines(periodic);
    std::string line;
    while (std::getline(lines, line)) {
      auto at = line.find("APT::Periodic::Unattended-Upgrade");
      // Skips a line whose "//" stands before the setting. One after it does no harm, and a line
      // without any gives npos, which is not less than at.
      if (at == std::string::npos || line.find("//") < at) continue;
      auto q1 = line.find('"', at);
      // A missing first quote carries npos over to q2, so the single check below covers both
      // quotes.
      auto q2 = q1 == std::string::npos ? q1 : line.find('"', q1 + 1);
      if (q2 == std::string::npos) continue;
      // With "1" in 20auto-upgrades and "0" in 99off, enabled becomes true and then false.
      enabled = line.substr(q1 + 1, q2 - q1 - 1) != "0";  // later files override earlier ones
    }
    if (!enabled) return false;
    for (const char* wants : {"etc/systemd/system/timers.target.wants/apt-daily-upgrade.timer",
                              "lib/systemd/system/timers.target.wants/apt-daily-upgrade.timer",
                              "usr/lib/systemd/system/timers.target.wants/apt-daily-upgrade.timer"}) {
      if (fs::exists(path(wants), ec)) return true;
    }
    return false;
  }

 private:
  // Pass rel without a leading slash: operator/ discards the left side when the right one is
  // absolute, so "/etc" would leave a fixture tree for the real file system.
  fs::path path(std::string_view rel) const { return fs::path(root_) / rel; }

  // Sends one command and reads one answer over its own descriptor. Once open has succeeded there
  // is no early return, so every branch reaches the close at the end.
  static errors::Result<std::vector<uint8_t>> transmit(const fs::path& dev, const std::vector<uint8_t>& cmd) {
    int fd = ::open(dev.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errors::Error::New("open " + dev.string() + ": " + std::strerror(errno));
    std::vector<uint8_t> resp(4096);
    // This is the result when poll times out after 5000 ms or fails; the other branches overwrite
    // it.
    errors::Result<std::vector<uint8_t>> out = errors::Error::New("tpm gave no answer");
    // The TPM driver takes one whole command per write, so a short write is treated as a failure,
    // like -1, and not continued.
    if (::write(fd, cmd.data(), cmd.size()) != static_cast<ssize_t>(cmd.size())) {
      out = errors::Error::New("write " + dev.string() + ": " + std::strerror(errno));
    } else {
      // A TPM answers within seconds; a stuck one must not hold a sign-in.
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 5000) == 1) {
        ssize_t n = ::read(fd, resp.data(), resp.size());
        if (n > 0) {
          resp.resize(static_cast<size_t>(n));
          out = std::move(resp);
        } else {
          out = errors::Error::New("read " + dev.string() + ": " + std::strerror(errno));
        }
      }
    }
    ::close(fd);
    return out;
  }

  std::string root_;
};

}  // namespace

std::unique_ptr<Probes> NewSystemProbes(std::string root) { return std::make_unique<LinuxProbes>(std::move(root)); }

}  // namespace deviceinfo
