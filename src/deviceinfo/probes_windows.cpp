// Windows facts: WMI over COM, the registry's 64-bit view, the Service
// Control Manager and the TPM through the TPM Base Services.
#include "deviceinfo/probes.h"

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <tbs.h>
#include <wbemidl.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>
#include <functional>

#include "deviceinfo/rules.h"
#include "deviceinfo/tpm.h"

namespace deviceinfo {
namespace {

// Converts in two passes: the first call only returns the byte count, the second fills a string of
// that size. With len -1 the input must end in a NUL, which the count includes, so L"ab" gives 3
// and the last byte is dropped. With an explicit length no NUL is added or removed. A null
// pointer, a length of 0 or a failed conversion gives "".
std::string toUtf8(const wchar_t* w, int len = -1) {
  if (w == nullptr) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, len, out.data(), n, nullptr, nullptr);
  if (len == -1 && !out.empty()) out.pop_back();  // the terminating NUL
  return out;
}

// Writes the code as eight hexadecimal digits, such as "wmi query: hresult 0x80041017". snprintf
// cuts the text at 95 characters.
errors::Error hresultError(const char* what, HRESULT hr) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s: hresult 0x%08lx", what, static_cast<unsigned long>(hr));
  return errors::Error::New(buf);
}

// Takes the code as an argument, so GetLastError() is read before the caller's destructors can
// change it. Registry status codes and TBS results go through here as well.
errors::Error win32Error(const char* what, DWORD code) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s: error %lu", what, static_cast<unsigned long>(code));
  return errors::Error::New(buf);
}

// Owns one COM reference and releases it at the end of the scope. Copying is deleted because two
// copies would release the same reference twice.
template <class T>
struct ComPtr {
  T* p = nullptr;
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (p) p->Release();
  }
  // Does not release what p already holds, so pass it to a creating call only while p is null.
  T** out() { return &p; }
  T* operator->() const { return p; }
};

// COM for the calling thread for the length of one query.
struct ComScope {
  bool uninit = false;
  HRESULT hr = S_OK;
  ComScope() {
    hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_OK and S_FALSE both have to be paired with CoUninitialize, RPC_E_CHANGED_MODE must not be.
    // So uninit is set before the next line turns that code into S_OK.
    uninit = SUCCEEDED(hr);
    if (hr == RPC_E_CHANGED_MODE) hr = S_OK;  // the thread already has an apartment; use it
    if (SUCCEEDED(hr)) {
      // Fails harmlessly when the process already set its security.
      CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                           nullptr, EOAC_NONE, nullptr);
    }
  }
  ~ComScope() {
    if (uninit) CoUninitialize();
  }
};

// One property of a WMI row as text or integer.
struct Row {
  // Borrowed: wmiQuery releases the object once the callback returns, so a callback copies values
  // out and does not keep the Row.
  IWbemClassObject* obj;
  // Gives "" when the property is missing, NULL or not a string. The text is converted before
  // VariantClear frees the BSTR.
  std::string Text(const wchar_t* name) const {
    VARIANT v;
    VariantInit(&v);
    std::string out;
    if (SUCCEEDED(obj->Get(name, 0, &v, nullptr, nullptr)) && v.vt == VT_BSTR) out = toUtf8(v.bstrVal);
    VariantClear(&v);
    return out;
  }
  // Widens the integer types below to 64 bits. A missing or NULL property, or one of another type,
  // reads as 0.
  int64_t Int(const wchar_t* name) const {
    VARIANT v;
    VariantInit(&v);
    int64_t out = 0;
    if (SUCCEEDED(obj->Get(name, 0, &v, nullptr, nullptr))) {
      switch (v.vt) {
        case VT_I4: out = v.lVal; break;
        case VT_UI4: out = v.ulVal; break;
        case VT_I2: out = v.iVal; break;
        case VT_UI2: out = v.uiVal; break;
        case VT_UI1: out = v.bVal; break;
        case VT_BSTR: out = _wtoi64(v.bstrVal); break;  // 64-bit integers travel as text in WMI
        default: break;
      }
    }
    VariantClear(&v);
    return out;
  }
};

// Runs one query and passes its rows to the callback one by one, on the calling thread, before it
// returns. com is declared first so that it is destroyed last: the interface pointers must be
// released before CoUninitialize. An error can follow rows already delivered, so callers check it
// before they use what they collected.
errors::Error wmiQuery(const wchar_t* ns, const wchar_t* wql, const std::function<void(const Row&)>& each) {
  ComScope com;
  if (FAILED(com.hr)) return hresultError("CoInitializeEx", com.hr);
  ComPtr<IWbemLocator> locator;
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<void**>(locator.out()));
  if (FAILED(hr)) return hresultError("create wbem locator", hr);
  ComPtr<IWbemServices> services;
  BSTR nsText = SysAllocString(ns);
  hr = locator->ConnectServer(nsText, nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.out());
  SysFreeString(nsText);
  if (FAILED(hr)) return hresultError("connect wmi namespace", hr);
  // Lets the WMI service act under the caller's identity for calls made through this proxy.
  hr = CoSetProxyBlanket(services.p, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                         RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) return hresultError("set wmi proxy blanket", hr);
  ComPtr<IEnumWbemClassObject> rows;
  BSTR lang = SysAllocString(L"WQL");
  BSTR query = SysAllocString(wql);
  // Returns before the query has finished, so a failure may only show up in Next. Forward-only
  // rows can be walked once.
  hr = services->ExecQuery(lang, query, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, rows.out());
  SysFreeString(lang);
  SysFreeString(query);
  if (FAILED(hr)) return hresultError("wmi query", hr);
  for (;;) {
    IWbemClassObject* obj = nullptr;
    ULONG got = 0;
    hr = rows->Next(WBEM_INFINITE, 1, &obj, &got);
    if (FAILED(hr)) return hresultError("wmi next row", hr);
    // Running out of rows is a success code with got at 0, which the FAILED test above does not
    // catch.
    if (got == 0) break;
    each(Row{obj});
    obj->Release();
  }
  return {};
}

constexpr wchar_t kCimv2[] = L"ROOT\\CIMV2";

// Registry values under HKEY_LOCAL_MACHINE, always through the 64-bit view so
// a 32-bit build reads the same keys as the system.
errors::Result<std::string> regString(const wchar_t* key, const wchar_t* value) {
  // The first call asks only for the size in bytes, the second reads the value. If the value grows
  // in between, the second call fails and the error is returned.
  DWORD size = 0;
  LSTATUS st = RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, nullptr,
                            &size);
  if (st != ERROR_SUCCESS) return win32Error("read registry value", static_cast<DWORD>(st));
  // One spare character keeps the buffer terminated: a size of 74 bytes gives 74 / 2 + 1 = 38 wide
  // characters.
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  st = RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, buf.data(), &size);
  if (st != ERROR_SUCCESS) return win32Error("read registry value", static_cast<DWORD>(st));
  return toUtf8(buf.c_str());
}

// Accepts a REG_DWORD only; a missing value or another type is an error, which OS() turns into 0.
errors::Result<uint32_t> regDword(const wchar_t* key, const wchar_t* value) {
  DWORD v = 0, size = sizeof v;
  LSTATUS st = RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY, nullptr, &v,
                            &size);
  if (st != ERROR_SUCCESS) return win32Error("read registry value", static_cast<DWORD>(st));
  return static_cast<uint32_t>(v);
}

constexpr wchar_t kCurrentVersion[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// TBS_CONTEXT_PARAMS2 as the TPM Base Services take it for a TPM 2.0 context.
struct TbsContextParams2 {
  // Has to stay the first member: the struct is passed as a TBS_CONTEXT_PARAMS, and the version
  // tells the service that flags follow.
  UINT32 version;
  UINT32 flags;
};
constexpr UINT32 kTpmVersion20 = 2;
constexpr UINT32 kIncludeTpm20 = 1u << 2;

// Closes the handle on every way out of a scope. Not to be copied, as both copies would close the
// same handle.
struct ServiceHandle {
  SC_HANDLE h = nullptr;
  ~ServiceHandle() {
    if (h) CloseServiceHandle(h);
  }
};

// Has no fields: each probe opens what it needs and closes it before returning, so the calls may
// come in any order.
class WindowsProbes final : public Probes {
 public:
  // The length check comes before lower-casing, so a value that is not 36 bytes long is an error
  // and not a shortened id.
  errors::Result<std::string> HostId() override {
    auto guid = regString(L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid");
    if (!guid.ok()) return guid;
    if (guid->size() != 36) return errors::Error::New("unexpected machine guid length");
    std::string out;
    for (char c : guid.value()) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }

  // ReadEkHash builds the commands and calls the lambda to send each one. The context must stay
  // open until it returns and is then closed whether or not it succeeded.
  errors::Result<std::string> TpmEkHash() override {
    TbsContextParams2 params{kTpmVersion20, kIncludeTpm20};
    TBS_HCONTEXT ctx = 0;
    TBS_RESULT rc = Tbsi_Context_Create(reinterpret_cast<const TBS_CONTEXT_PARAMS*>(&params), &ctx);
    if (rc != TBS_SUCCESS) return win32Error("open tpm", rc);
    auto hash = tpm::ReadEkHash([ctx](std::vector<uint8_t> cmd) -> errors::Result<std::vector<uint8_t>> {
      std::vector<uint8_t> resp(4096);
      // Holds the buffer's capacity going in and the response's real length coming out, to which
      // resp is then cut.
      UINT32 len = static_cast<UINT32>(resp.size());
      TBS_RESULT r = Tbsip_Submit_Command(ctx, TBS_COMMAND_LOCALITY_ZERO, TBS_COMMAND_PRIORITY_NORMAL, cmd.data(),
                                          static_cast<UINT32>(cmd.size()), resp.data(), &len);
      if (r != TBS_SUCCESS) return win32Error("submit tpm command", r);
      resp.resize(len);
      return resp;
    });
    Tbsip_Context_Close(ctx);
    return hash;
  }

  // Keeps the first row and ignores others. A query without rows is an error, but a missing
  // property only leaves its field empty.
  errors::Result<ProductRecord> ComputerSystemProduct() override {
    std::optional<ProductRecord> first;
    auto err = wmiQuery(kCimv2, L"SELECT UUID,Vendor,Name FROM Win32_ComputerSystemProduct", [&](const Row& r) {
      if (!first) first = ProductRecord{r.Text(L"UUID"), r.Text(L"Vendor"), r.Text(L"Name")};
    });
    if (err) return err;
    if (!first) return errors::Error::New("no result");
    return *first;
  }

  errors::Result<std::string> Hostname() override {
    wchar_t buf[256];
    DWORD n = 256;
    if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n)) return win32Error("get host name", GetLastError());
    // On success n is the length without the NUL, so the explicit length keeps toUtf8 from
    // dropping a real character.
    return toUtf8(buf, static_cast<int>(n));
  }

  // The native call matters for a 32-bit build on 64-bit Windows, where GetSystemInfo would
  // describe the emulated processor. An unnamed architecture is a successful "".
  errors::Result<std::string> Arch() override {
    SYSTEM_INFO si{};
    GetNativeSystemInfo(&si);
    return WindowsArchName(si.wProcessorArchitecture, si.wProcessorLevel);
  }

  std::string OsType() override { return "windows"; }

  // Does not fail as a whole: without ProductName the name keeps its default, and each unreadable
  // version part becomes 0. Values of 10, 0, 22631 and 1 give "10.0.22631.1".
  OsFacts OS() override {
    OsFacts os;
    auto product = regString(kCurrentVersion, L"ProductName");
    auto buildText = regString(kCurrentVersion, L"CurrentBuildNumber");
    uint32_t build = 0;
    if (buildText.ok()) build = static_cast<uint32_t>(std::strtoul(buildText->c_str(), nullptr, 10));
    // Stays empty when the value does not exist, which WindowsOsName treats differently from an
    // empty text.
    std::optional<std::string> csd;
    if (auto c = regString(kCurrentVersion, L"CSDVersion"); c.ok()) csd = c.value();
    if (product.ok()) os.name = WindowsOsName(product.value(), build, csd);
    auto major = regDword(kCurrentVersion, L"CurrentMajorVersionNumber");
    auto minor = regDword(kCurrentVersion, L"CurrentMinorVersionNumber");
    auto ubr = regDword(kCurrentVersion, L"UBR");
    os.version = std::to_string(major.ok() ? major.value() : 0) + "." + std::to_string(minor.ok() ? minor.value() : 0) +
                 "." + std::to_string(build) + "." + std::to_string(ubr.ok() ? ubr.value() : 0);
    return os;
  }

  // Row looks properties up by name, so the order in the SELECT is free, but the braces fill
  // NetAdapter by position. No matching adapter gives an empty list, not an error.
  errors::Result<std::vector<NetAdapter>> NetAdapters() override {
    std::vector<NetAdapter> out;
    auto err = wmiQuery(
        L"ROOT\\StandardCimv2",
        L"SELECT InterfaceIndex,Name,InterfaceDescription,PermanentAddress FROM MSFT_NetAdapter WHERE ConnectorPresent=True",
        [&](const Row& r) {
          out.push_back(NetAdapter{r.Int(L"InterfaceIndex"), r.Text(L"Name"), r.Text(L"InterfaceDescription"),
                                   r.Text(L"PermanentAddress")});
        });
    if (err) return err;
    return out;
  }

  // On a machine that has not joined a domain, WMI reports the workgroup name in this property.
  errors::Result<std::string> Domain() override {
    std::optional<std::string> domain;
    auto err = wmiQuery(kCimv2, L"SELECT Domain FROM Win32_ComputerSystem", [&](const Row& r) {
      if (!domain) domain = r.Text(L"Domain");
    });
    if (err) return err;
    if (!domain) return errors::Error::New("no result");
    return *domain;
  }

  errors::Result<std::vector<std::string>> Antivirus() override {
    std::vector<std::string> out;
    auto err = wmiQuery(L"ROOT\\SecurityCenter2", L"SELECT * FROM AntiVirusProduct", [&](const Row& r) {
      // Only this bit decides: 0x61100 has it and is kept, 0x60100 does not and is dropped. An
      // unreadable ProductState counts as 0 and is dropped too.
      if ((r.Int(L"ProductState") & 0x1000) == 0x1000) out.push_back(r.Text(L"DisplayName"));
    });
    if (err) return err;
    return out;
  }

  // True only if neither service is disabled; a manual start counts as on, and whether the service
  // is running is not looked at. The first disabled service settles the answer, while one that
  // cannot be opened is an error.
  errors::Result<bool> WindowsUpdate() override {
    ServiceHandle scm;
    scm.h = OpenSCManagerW(nullptr, nullptr, GENERIC_READ);
    if (!scm.h) return win32Error("open service control manager", GetLastError());
    for (const wchar_t* name : {L"wuauserv", L"UsoSvc"}) {
      ServiceHandle svc;
      svc.h = OpenServiceW(scm.h, name, GENERIC_READ);
      if (!svc.h) return win32Error("open service", GetLastError());
      DWORD need = 0;
      // Meant to fail: with no buffer it only stores the needed size. If need is still 0, the call
      // failed for another reason.
      QueryServiceConfigW(svc.h, nullptr, 0, &need);
      if (need == 0) return win32Error("query service config", GetLastError());
      // Sized by need and not by the struct, because the strings that cfg points to lie in the
      // same buffer.
      std::vector<unsigned char> buf(need);
      auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
      if (!QueryServiceConfigW(svc.h, cfg, need, &need)) return win32Error("query service config", GetLastError());
      if (cfg->dwStartType == SERVICE_DISABLED) return false;
    }
    return true;
  }
};

}  // namespace

// The argument is ignored; the probes ask the running system.
std::unique_ptr<Probes> NewSystemProbes(std::string) { return std::make_unique<WindowsProbes>(); }

}  // namespace deviceinfo
