/*
 * Runs the Linux probes through DeviceInfo over a temporary directory tree, and once over the real
 * machine. SetUp builds the tree before each fixture test, the test adjusts files and passes the
 * path as the root, and TearDown deletes it. The record is cached while attributes are read anew,
 * so files behind the record must be in place before the first reading, whereas posture files can
 * change between calls on one object.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "deviceinfo/deviceinfo.h"
#include "deviceinfo/probes.h"

namespace deviceinfo {
namespace {

namespace fs = std::filesystem;

// A small file-system tree standing in for /, with two physical adapters
// sharing an address, a virtual bridge, clamd running and unattended
// upgrades switched on.
class LinuxProbesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs in parallel from sharing a directory. The removal that
    // follows clears what an aborted run with the same name may have left.
    root_ = fs::temp_directory_path() / ("deviceinfo-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // Mixed case and no dashes, so the test sees both the lower-casing and the grouping into UUID
    // form.
    write("etc/machine-id", "0123456789ABCDEF0123456789abcdef\n");
    write("sys/class/dmi/id/sys_vendor", "Contoso Ltd.\n");
    write("sys/class/dmi/id/product_name", "Model 7\n");
    write("proc/sys/kernel/hostname", "ws-17.corp.example\n");
    write("proc/sys/kernel/osrelease", "6.1.0-test\n");
    write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    // Written out of index order, so the expected address order can come only from sorting by
    // ifindex.
    adapter("eth1", 3, "00:15:5D:0A:1B:2C", true);
    adapter("eth0", 2, "52:54:00:aa:bb:cc", true);
    adapter("wlan0", 4, "00:15:5d:0a:1b:2c", true);  // same hardware address as eth1
    adapter("docker0", 5, "02:42:ac:11:00:01", false);
    adapter("eth2", 6, "00:00:00:00:00:00", true);
    write("proc/1/comm", "systemd\n");
    write("proc/4242/comm", "clamd\n");
    write("proc/self/comm", "clamd\n");  // not a process id: ignored
    // Empty is enough, because the probe tests only whether the tool exists.
    write("usr/bin/unattended-upgrade", "");
    // The first setting is also "1" but does not contain the name the probe searches for, so it
    // has no influence.
    write("etc/apt/apt.conf.d/20auto-upgrades",
          "APT::Periodic::Update-Package-Lists \"1\";\nAPT::Periodic::Unattended-Upgrade \"1\";\n");
    write("etc/systemd/system/timers.target.wants/apt-daily-upgrade.timer", "");
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& rel, const std::string& text) {
    auto p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on file before a
    // probe reads it. Writing to an existing path replaces its content.
    std::ofstream(p) << text;
  }
  void adapter(const std::string& name, int index, const std::string& mac, bool physical) {
    write("sys/class/net/" + name + "/address", mac + "\n");
    write("sys/class/net/" + name + "/ifindex", std::to_string(index) + "\n");
    // The probe tells physical adapters by this entry; without it docker0 counts as virtual.
    if (physical) fs::create_directories(root_ / "sys/class/net" / name / "device");
  }

  fs::path root_;
};

TEST_F(LinuxProbesTest, RecordFromFixtureTree) {
  DeviceInfo info(NewSystemProbes(root_.string()));
  auto d = info.GetDeviceInfoWithAttributes();
  EXPECT_EQ(d.hostid(), "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(d.deviceid(), "");  // no TPM and product_uuid unreadable
  EXPECT_EQ(d.hostname(), "ws-17");
  EXPECT_EQ(d.ostype(), "linux");
  EXPECT_EQ(d.osname(), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(d.osversion(), "6.1.0-test");
  EXPECT_EQ(d.devicemanufacturer(), "Contoso Ltd.");
  EXPECT_EQ(d.devicemodel(), "Model 7");
  // By interface index, virtual and unset addresses skipped, duplicates once.
  ASSERT_EQ(d.macaddresses_size(), 2);
  EXPECT_EQ(d.macaddresses(0), "52:54:00:aa:bb:cc");
  EXPECT_EQ(d.macaddresses(1), "00:15:5d:0a:1b:2c");
  // eth0, eth1 and wlan0 remain: docker0 has no device entry and the all-zero address of eth2 was
  // cleared.
  EXPECT_EQ(info.GetMacAddresses().size(), 3u);  // not yet de-duplicated

  const auto& attrs = d.attributes().fields();
  // Comes from the suffix of the host name; the tree has no resolv.conf to fall back on.
  EXPECT_EQ(attrs.at("WindowsDomain").string_value(), "corp.example");
  ASSERT_EQ(attrs.at("WindowsAntivirus").list_value().values_size(), 1);
  EXPECT_EQ(attrs.at("WindowsAntivirus").list_value().values(0).string_value(), "ClamAV");
  EXPECT_TRUE(attrs.at("WindowsUpdate").bool_value());
}

TEST_F(LinuxProbesTest, ProductUuidIsTheFallbackDeviceId) {
  // Must be written before the first GetId, since the product record is cached from then on.
  write("sys/class/dmi/id/product_uuid", "4c4c4544-0047-3510-8052-b4c04f4d4e32\n");
  DeviceInfo info(NewSystemProbes(root_.string()));
  EXPECT_EQ(info.GetId().second, "4c4c4544-0047-3510-8052-b4c04f4d4e32");
}

TEST_F(LinuxProbesTest, PostureChangesAreDetected) {
  DeviceInfo info(NewSystemProbes(root_.string()));
  EXPECT_FALSE(info.GetAttributesProto().second);  // first reading
  EXPECT_FALSE(info.GetAttributesProto().second);  // nothing changed
  fs::remove_all(root_ / "proc/4242");              // the antivirus stopped
  auto [s, changed] = info.GetAttributesProto();
  EXPECT_TRUE(changed);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->fields().at("WindowsAntivirus").list_value().values_size(), 0);
  // With nothing found the value is still a list, not null, so a reader of the Struct meets the
  // same type either way.
  EXPECT_EQ(s->fields().at("WindowsAntivirus").kind_case(), google::protobuf::Value::kListValue);

  // "99off" sorts after "20auto-upgrades", so its "0" is the last setting read and wins although
  // the timer entry is still there.
  write("etc/apt/apt.conf.d/99off", "APT::Periodic::Unattended-Upgrade \"0\";\n");
  auto [attrs, err] = info.GetAttributes();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(std::get<bool>(attrs.at("WindowsUpdate")), false);
}

TEST_F(LinuxProbesTest, EmptyTreeLeavesFieldsEmpty) {
  // Lies inside root_, so TearDown removes it too. Host name and kernel version are not checked in
  // this test because they fall back to the running machine.
  auto empty = root_ / "empty";
  fs::create_directories(empty);
  DeviceInfo info(NewSystemProbes(empty.string()));
  auto d = info.GetDeviceInfoWithAttributes();
  EXPECT_EQ(d.hostid(), "");
  EXPECT_EQ(d.devicemanufacturer(), "");
  EXPECT_EQ(d.macaddresses_size(), 0);
  EXPECT_EQ(d.osname(), "Linux");
  auto [attrs, err] = info.GetAttributes();
  EXPECT_EQ(attrs.size(), 3u);
  // This is the one posture probe that fails here: a missing resolv.conf gives an empty domain and
  // a missing upgrade tool gives false.
  EXPECT_TRUE(err);  // the process list could not be read
}

TEST(SystemProbes, ReadsThisMachine) {
  DeviceInfo info(NewSystemProbes());
  auto d = info.GetDeviceInfoWithAttributes();
  EXPECT_EQ(d.ostype(), "linux");
  EXPECT_FALSE(d.hostname().empty());
  EXPECT_EQ(d.hostname().find('.'), std::string::npos);
  // Not every system has a machine id, so the length is checked only where the file exists: 32
  // digits and 4 dashes make 36.
  if (fs::exists("/etc/machine-id")) {
    EXPECT_EQ(d.hostid().size(), 36u);
  }
  EXPECT_FALSE(d.osversion().empty());
  EXPECT_EQ(d.attributes().fields().size(), 3u);
  // Served from the same cached record as d, so the two host names must agree.
  auto ctx = info.GetLogContext();
  EXPECT_EQ(ctx.hostname, d.hostname());
  EXPECT_EQ(ctx.osType, "linux");
}

}  // namespace
}  // namespace deviceinfo
