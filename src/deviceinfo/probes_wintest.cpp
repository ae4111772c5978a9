#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>

#include <thread>

#include "deviceinfo/probes.h"
#include "tests/windows/wintest.h"

namespace {

TEST(WindowsProbes, WmiAnswersTheProductAndDomainQueries) {
  auto p = deviceinfo::NewSystemProbes();
  auto product = p->ComputerSystemProduct();
  ASSERT_TRUE(product.ok()) << product.error().Message();
  EXPECT_EQ(product->uuid.size(), 36u) << product->uuid;
  EXPECT_FALSE(product->vendor.empty());
  auto domain = p->Domain();
  ASSERT_TRUE(domain.ok()) << domain.error().Message();
  EXPECT_FALSE(domain->empty());
}

// A query runs on whatever thread asks: one with a single-threaded apartment
// of its own keeps it, one without COM is left without it.
TEST(WindowsProbes, WmiLeavesTheCallingThreadsComAsItFoundIt) {
  struct Case {
    const char* name;
    bool ownApartment;
    HRESULT afterwards;  // CoInitializeEx(apartment-threaded) after the query
  };
  const Case cases[] = {{"own apartment", true, S_FALSE}, {"no com", false, S_OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread([&] {
      if (c.ownApartment) {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
      }
      auto product = deviceinfo::NewSystemProbes()->ComputerSystemProduct();
      EXPECT_TRUE(product.ok()) << product.error().Message();
      HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      EXPECT_EQ(hr, c.afterwards);
      if (SUCCEEDED(hr)) CoUninitialize();
      if (c.ownApartment) CoUninitialize();
    }).join();
  }
}

// The update check reads the start type of two services from the Service
// Control Manager. Under Wine the second one is missing and is made here as
// a fixture; on Windows the real services are never touched.
TEST(WindowsProbes, UpdateCheckFollowsTheServicesStartType) {
  if (!wintest::UnderWine()) {
    auto on = deviceinfo::NewSystemProbes()->WindowsUpdate();
    EXPECT_TRUE(on.ok()) << on.error().Message();
    GTEST_SKIP() << "the start types are only changed in Wine's throwaway prefix";
  }
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  SC_HANDLE svc = OpenServiceW(scm, L"UsoSvc", SERVICE_ALL_ACCESS);
  if (!svc) {
    svc = CreateServiceW(scm, L"UsoSvc", L"Update Orchestrator Service", SERVICE_ALL_ACCESS,
                         SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                         L"C:\\windows\\system32\\svchost.exe", nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  ASSERT_NE(svc, nullptr) << GetLastError();
  struct Case {
    DWORD startType;
    bool on;
  };
  for (const Case& c : {Case{SERVICE_DISABLED, false}, Case{SERVICE_DEMAND_START, true}}) {
    SCOPED_TRACE(c.startType);
    ASSERT_TRUE(ChangeServiceConfigW(svc, SERVICE_NO_CHANGE, c.startType, SERVICE_NO_CHANGE, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr));
    auto on = deviceinfo::NewSystemProbes()->WindowsUpdate();
    ASSERT_TRUE(on.ok()) << on.error().Message();
    EXPECT_EQ(*on, c.on);
  }
  ASSERT_TRUE(DeleteService(svc));
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  auto gone = deviceinfo::NewSystemProbes()->WindowsUpdate();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(), "open service: error 1060");
}

// Wine has neither the ROOT\StandardCimv2 and ROOT\SecurityCenter2 WMI
// namespaces nor a TPM; these run on Windows only.
TEST(WindowsOnly, AdaptersAntivirusAndTpm) {
  auto p = deviceinfo::NewSystemProbes();
  auto adapters = p->NetAdapters();
  ASSERT_TRUE(adapters.ok()) << adapters.error().Message();
  for (const auto& a : *adapters) EXPECT_GT(a.interfaceIndex, 0) << a.name;
  auto av = p->Antivirus();
  EXPECT_TRUE(av.ok()) << av.error().Message();
  auto ek = p->TpmEkHash();
  if (ek.ok()) {
    EXPECT_EQ(ek->size(), 64u);
  }
}

}  // namespace
