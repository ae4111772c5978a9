/*
 * Checks DeviceInfo and Merge with in-memory probes, without touching the platform. The DeviceInfo
 * tests share one FakeProbes with one or more DeviceInfo objects and change its answers between
 * calls, which shows what is cached and what is read again. The Merge test works on plain records
 * and needs no probes.
 */
#include "deviceinfo/deviceinfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace deviceinfo {
namespace {

using vyr::client::v1::DeviceInfoV2;

// By default a machine without a TPM whose product record can be read. mu covers domain, antivirus
// and update; tpm and product are read without it, so change them only while no other thread is
// probing.
struct FakeProbes : Probes {
  std::mutex mu;
  errors::Result<std::string> tpm = errors::Error::New("no tpm");
  errors::Result<ProductRecord> product = ProductRecord{"UUID-1", "Vendor", "Model"};
  std::atomic<int> productCalls{0};
  std::string domain = "CORP";
  std::vector<std::string> antivirus{"Defender"};
  errors::Result<bool> update = true;

  errors::Result<std::string> HostId() override { return std::string("host"); }
  errors::Result<std::string> TpmEkHash() override { return tpm; }
  errors::Result<ProductRecord> ComputerSystemProduct() override {
    ++productCalls;
    return product;
  }
  errors::Result<std::string> Hostname() override { return std::string("pc.corp.example"); }
  // Fails on purpose, to drive the record to its fallback architecture.
  errors::Result<std::string> Arch() override { return errors::Error::New("unknown"); }
  std::string OsType() override { return "windows"; }
  OsFacts OS() override { return {"Microsoft Windows 11 Pro", "10.0.22631.3296"}; }
  errors::Result<std::vector<NetAdapter>> NetAdapters() override {
    // Adapters 1 and 3 carry one address in different letter case and adapter 2 has none. After
    // FormatMac and Dedup a single entry should remain.
    return std::vector<NetAdapter>{{1, "a", "", "00155D0A1B2C"}, {2, "b", "", ""}, {3, "c", "", "00155d0a1b2c"}};
  }
  errors::Result<std::string> Domain() override {
    std::lock_guard l(mu);
    return domain;
  }
  errors::Result<std::vector<std::string>> Antivirus() override {
    std::lock_guard l(mu);
    return antivirus;
  }
  errors::Result<bool> WindowsUpdate() override {
    std::lock_guard l(mu);
    return update;
  }
};

TEST(DeviceInfo, IdentifiersPreferTheTpm) {
  auto p = std::make_shared<FakeProbes>();
  p->tpm = std::string(64, 'a');
  DeviceInfo withTpm(p);
  // Constructing the object probes nothing, so the source is still empty here.
  EXPECT_EQ(withTpm.IdSource(), "");
  EXPECT_EQ(withTpm.GetId(), (std::pair<std::string, std::string>{"host", std::string(64, 'a')}));
  EXPECT_EQ(withTpm.IdSource(), "tpm");
  p->tpm = errors::Error::New("unexpected tpm ek pk type ecc");
  DeviceInfo withProduct(p);
  EXPECT_EQ(withProduct.GetId().second, "UUID-1");
  EXPECT_EQ(withProduct.IdSource(), "product uuid");
  p->product = errors::Error::New("no result");
  // A new object is needed: withProduct has cached its product record and would go on answering
  // "UUID-1" after the probe starts to fail.
  DeviceInfo withNothing(p);
  EXPECT_EQ(withNothing.GetId().second, "");
  EXPECT_EQ(withNothing.IdSource(), "none");
}

TEST(DeviceInfo, RecordIsComputedOnceAndCopiedPerCall) {
  auto p = std::make_shared<FakeProbes>();
  DeviceInfo info(p);
  auto a = info.GetDeviceInfoWithAttributes();
  EXPECT_EQ(a.hostname(), "pc");
  EXPECT_EQ(a.arch(), "amd64");  // the architecture could not be read
  ASSERT_EQ(a.macaddresses_size(), 1);
  EXPECT_EQ(a.macaddresses(0), "00:15:5d:0a:1b:2c");
  // Edits the caller's copy. If the cached record were handed out by reference, the next call
  // would return this name instead of "pc".
  a.set_hostname("changed by caller");
  auto b = info.GetDeviceInfoWithAttributes();
  EXPECT_EQ(b.hostname(), "pc");
  // The product record feeds both the device id and the vendor and model fields, over two calls,
  // yet the probe runs once.
  EXPECT_EQ(p->productCalls.load(), 1);
}

TEST(DeviceInfo, AttributeErrorsAreJoinedAndTheMapStaysComplete) {
  auto p = std::make_shared<FakeProbes>();
  p->update = errors::Error::New("access denied");
  DeviceInfo info(p);
  auto [attrs, err] = info.GetAttributes();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("access denied"), std::string::npos);
  EXPECT_EQ(std::get<bool>(attrs.at(kAttrUpdate)), false);
  EXPECT_EQ(std::get<std::string>(attrs.at(kAttrDomain)), "CORP");
  // GetAttributes above does not touch the stored reading, so this is the first one for change
  // detection and reports no change even though a probe failed.
  auto [s, changed] = info.GetAttributesProto();
  ASSERT_TRUE(s);
  EXPECT_FALSE(changed);
  EXPECT_FALSE(s->fields().at(kAttrUpdate).bool_value());
}

TEST(DeviceInfo, ChangeDetectionComparesDeeply) {
  auto p = std::make_shared<FakeProbes>();
  DeviceInfo info(p);
  // The first call stores the baseline and the second compares equal to it.
  EXPECT_FALSE(info.GetAttributesProto().second);
  EXPECT_FALSE(info.GetAttributesProto().second);
  {
    std::lock_guard l(p->mu);
    p->antivirus = {"Defender", "Other"};
  }
  EXPECT_TRUE(info.GetAttributesProto().second);
  {
    std::lock_guard l(p->mu);
    p->antivirus = {"Other", "Defender"};  // order counts
  }
  EXPECT_TRUE(info.GetAttributesProto().second);
  EXPECT_FALSE(info.GetAttributesProto().second);
  {
    std::lock_guard l(p->mu);
    p->update = false;
  }
  EXPECT_TRUE(info.GetAttributesProto().second);
  // A sign-in's reading sets the baseline for the next periodic one.
  {
    std::lock_guard l(p->mu);
    p->domain = "WORKGROUP";
  }
  info.GetDeviceInfoWithAttributes();
  EXPECT_FALSE(info.GetAttributesProto().second);
}

TEST(DeviceInfo, ConcurrentReadingsReportOneChange) {
  auto p = std::make_shared<FakeProbes>();
  DeviceInfo info(p);
  // Stores the baseline. Without it the first thread would have nothing to compare with, and the
  // count would be 0 instead of 1.
  info.GetAttributesProto();
  {
    std::lock_guard l(p->mu);
    p->domain = "OTHER";
  }
  std::atomic<int> changes{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // All eight threads read "OTHER". Whichever takes the lock first compares it with "CORP" and
    // replaces the baseline; the other seven then compare "OTHER" with "OTHER".
    threads.emplace_back([&] {
      if (info.GetAttributesProto().second) ++changes;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(changes.load(), 1);
}

TEST(Merge, NonEmptySourceFieldsWin) {
  DeviceInfoV2 dst;
  dst.set_hostname("local");
  dst.set_osname("Microsoft Windows 11 Pro");
  dst.add_macaddresses("00:11:22:33:44:55");
  (*dst.mutable_attributes()->mutable_fields())["WindowsDomain"].set_string_value("CORP");

  EXPECT_EQ(&Merge(dst, nullptr), &dst);
  EXPECT_EQ(dst.hostname(), "local");

  DeviceInfoV2 src;
  // An explicitly empty name must behave like one that was not set, so "local" stays.
  src.set_hostname("");
  src.set_devicemodel("Host App Model");
  src.set_osname("Host OS");
  auto& out = Merge(dst, &src);
  EXPECT_EQ(&out, &dst);
  EXPECT_EQ(dst.hostname(), "local");
  EXPECT_EQ(dst.devicemodel(), "Host App Model");
  EXPECT_EQ(dst.osname(), "Host OS");
  EXPECT_EQ(dst.macaddresses_size(), 1);  // empty list in the source keeps ours
  EXPECT_TRUE(dst.has_attributes());      // absent in the source keeps ours

  src.add_macaddresses("aa:bb:cc:dd:ee:ff");
  src.add_macaddresses("aa:bb:cc:dd:ee:00");
  // The call alone creates an empty Struct, which makes has_attributes() true with no fields in
  // it.
  src.mutable_attributes();
  Merge(dst, &src);
  // Two and not three: the source list replaced the address already in dst.
  ASSERT_EQ(dst.macaddresses_size(), 2);
  EXPECT_EQ(dst.macaddresses(0), "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(dst.attributes().fields_size(), 0);  // present (even empty) in the source replaces ours
}

}  // namespace
}  // namespace deviceinfo
