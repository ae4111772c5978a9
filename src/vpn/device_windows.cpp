// The Windows TUN device: a Wintun adapter. wintun.dll is loaded at run time
// from the executable's own folder and its functions are resolved by name,
// so a missing or broken DLL is an error of OpenDevice, never a crash at
// start-up.
#include <windows.h>
// After windows.h, which they need.
#include <ifdef.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "utils/execs/win_text.h"
#include "vpn/device_windows.h"

namespace vpn::detail {

namespace {

// wintun.h's declarations, by value: the header is not shipped with the
// compiler.
using AdapterHandle = struct WintunAdapter*;
using SessionHandle = struct WintunSession*;
using CreateAdapterFn = AdapterHandle(WINAPI*)(LPCWSTR name, LPCWSTR tunnelType, const GUID* requestedGuid);
using CloseAdapterFn = void(WINAPI*)(AdapterHandle adapter);
using GetAdapterLuidFn = void(WINAPI*)(AdapterHandle adapter, NET_LUID* luid);
using StartSessionFn = SessionHandle(WINAPI*)(AdapterHandle adapter, DWORD capacity);
using EndSessionFn = void(WINAPI*)(SessionHandle session);
using GetReadWaitEventFn = HANDLE(WINAPI*)(SessionHandle session);
using ReceivePacketFn = BYTE*(WINAPI*)(SessionHandle session, DWORD* size);
using ReleaseReceivePacketFn = void(WINAPI*)(SessionHandle session, const BYTE* packet);
using AllocateSendPacketFn = BYTE*(WINAPI*)(SessionHandle session, DWORD size);
using SendPacketFn = void(WINAPI*)(SessionHandle session, const BYTE* packet);

// Wintun also requires a power of two; this is 2 to the 23rd.
constexpr DWORD kRingCapacity = 0x800000;  // 8 MiB, within Wintun's 128 KiB..64 MiB

// The adapter's fixed GUID, so that Windows keeps one network profile for it
// across runs.
constexpr GUID kAdapterGuid = {0x6b1a53e2, 0x2f4c, 0x4a8e, {0x9b, 0x61, 0x3d, 0x0c, 0x7e, 0x55, 0x12, 0xa4}};

// The DLL's entry points, filled in by loadWintun. Callers get a pointer to a table in which every
// function is set, so they call through it without null checks.
struct Wintun {
  HMODULE module = nullptr;
  CreateAdapterFn CreateAdapter = nullptr;
  CloseAdapterFn CloseAdapter = nullptr;
  GetAdapterLuidFn GetAdapterLuid = nullptr;
  StartSessionFn StartSession = nullptr;
  EndSessionFn EndSession = nullptr;
  GetReadWaitEventFn GetReadWaitEvent = nullptr;
  ReceivePacketFn ReceivePacket = nullptr;
  ReleaseReceivePacketFn ReleaseReceivePacket = nullptr;
  AllocateSendPacketFn AllocateSendPacket = nullptr;
  SendPacketFn SendPacket = nullptr;
};

errors::Error winError(const std::string& what, DWORD code) {
  return errors::Error::New(what + ": " + execs::WindowsErrorText(code));
}

template <class F>
bool resolve(HMODULE m, const char* name, F& out) {
  // GetProcAddress gives null for a name the DLL does not export, and that null is what the result
  // reports.
  out = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
  return out != nullptr;
}

// Loaded once for the process; the DLL stays loaded.
errors::Result<const Wintun*> loadWintun() {
  // The mutex covers the whole load, so two first callers cannot both fill w. After a failure
  // loaded stays false and the next call tries again.
  static std::mutex mu;
  static Wintun w;
  static bool loaded = false;
  std::lock_guard lock(mu);
  if (loaded) return &w;
  wchar_t exe[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  // A path too long for the buffer comes back cut, with n equal to MAX_PATH, so that counts as a
  // failure too.
  if (n == 0 || n >= MAX_PATH) return winError("locate executable", GetLastError());
  std::wstring path(exe, n);
  auto slash = path.find_last_of(L"\\/");
  path = (slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1)) + L"wintun.dll";
  // Only the file beside the executable: never one found on the search path.
  HMODULE m = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (m == nullptr) return winError("load " + execs::Narrow(path), GetLastError());
  Wintun t;
  t.module = m;
  if (!resolve(m, "WintunCreateAdapter", t.CreateAdapter) || !resolve(m, "WintunCloseAdapter", t.CloseAdapter) ||
      !resolve(m, "WintunGetAdapterLUID", t.GetAdapterLuid) || !resolve(m, "WintunStartSession", t.StartSession) ||
      !resolve(m, "WintunEndSession", t.EndSession) ||
      !resolve(m, "WintunGetReadWaitEvent", t.GetReadWaitEvent) ||
      !resolve(m, "WintunReceivePacket", t.ReceivePacket) ||
      !resolve(m, "WintunReleaseReceivePacket", t.ReleaseReceivePacket) ||
      !resolve(m, "WintunAllocateSendPacket", t.AllocateSendPacket) ||
      !resolve(m, "WintunSendPacket", t.SendPacket)) {
    // The chain of || stops at the first missing function, so this is that lookup's error. It is
    // read before FreeLibrary, which may change it.
    DWORD code = GetLastError();
    FreeLibrary(m);
    return winError("resolve wintun.dll functions", code);
  }
  // Copied only once all ten functions are found; w is not written again, so the pointer can be
  // used without the mutex.
  w = t;
  loaded = true;
  return &w;
}

// One adapter with its running session, both owned by the device. Read and Write hold mu_ shared
// for the whole call, so they can run side by side; Close takes it exclusively before it frees the
// handles they use.
class WintunDevice final : public Device {
 public:
  WintunDevice(const Wintun* w, AdapterHandle adapter, SessionHandle session, HANDLE quit)
      : w_(w), adapter_(adapter), session_(session), readEvent_(w->GetReadWaitEvent(session)), quit_(quit) {}
  ~WintunDevice() override { (void)Close(); }

  errors::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::shared_lock lock(mu_);
    for (;;) {
      if (closed_.load()) return ErrDeviceClosed();
      DWORD size = 0;
      BYTE* p = w_->ReceivePacket(session_, &size);
      if (p != nullptr) {
        size_t n = std::min<size_t>(size, buf.size());
        std::memcpy(buf.data(), p, n);
        // p points into the session's ring, so the bytes are copied out first; the release then
        // gives the space back for new packets.
        w_->ReleaseReceivePacket(session_, p);
        return n;
      }
      DWORD err = GetLastError();
      // Wintun reports this when the adapter is shutting down, so the reader sees the same result
      // as after Close.
      if (err == ERROR_HANDLE_EOF) return ErrDeviceClosed();
      if (err != ERROR_NO_MORE_ITEMS) return winError("read tun", err);
      // Reached only when the ring is empty. If both events are set, the wait reports the lower
      // index, readEvent_; the loop then still ends at the closed_ check, because Close sets
      // closed_ before quit_.
      HANDLE events[2] = {readEvent_, quit_};
      DWORD r = WaitForMultipleObjects(2, events, FALSE, INFINITE);
      if (r == WAIT_OBJECT_0 + 1) return ErrDeviceClosed();
      if (r == WAIT_FAILED) return winError("wait tun", GetLastError());
    }
  }

  errors::Error Write(std::span<const uint8_t> packet) override {
    std::shared_lock lock(mu_);
    if (closed_.load()) return ErrDeviceClosed();
    // Reserves space in the send ring without waiting: when the ring is full this gives null and
    // the packet is reported as an error. SendPacket then hands the filled space to the driver.
    BYTE* p = w_->AllocateSendPacket(session_, static_cast<DWORD>(packet.size()));
    if (p == nullptr) return winError("write tun", GetLastError());
    std::memcpy(p, packet.data(), packet.size());
    w_->SendPacket(session_, p);
    return {};
  }

  errors::Error Close() override {
    // Only the first call tears down; the destructor's call after an explicit Close returns here.
    if (closed_.exchange(true)) return {};
    // Must come before the lock: a reader waits without a time limit while holding mu_ shared, so
    // locking first would hang both threads.
    SetEvent(quit_);
    std::unique_lock lock(mu_);
    // With the lock held no call is inside the session, and later ones stop at closed_. The
    // session ends before the adapter it runs on is closed.
    w_->EndSession(session_);
    // The adapter, with its addresses, routes and DNS settings, goes away.
    w_->CloseAdapter(adapter_);
    CloseHandle(quit_);
    return {};
  }

 private:
  const Wintun* w_;
  AdapterHandle adapter_;
  SessionHandle session_;
  // Belongs to the session, so Close does not close it.
  HANDLE readEvent_;
  HANDLE quit_;
  std::shared_mutex mu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

errors::Result<std::shared_ptr<Device>> OpenWintun(const std::string& name) {
  auto w = loadWintun();
  if (!w.ok()) return w.error();
  const Wintun* t = *w;
  std::wstring wname = execs::Widen(name);
  // The name is also passed as the tunnel type.
  AdapterHandle adapter = t->CreateAdapter(wname.c_str(), wname.c_str(), &kAdapterGuid);
  if (adapter == nullptr) return winError("create adapter " + name, GetLastError());
  SessionHandle session = t->StartSession(adapter, kRingCapacity);
  if (session == nullptr) {
    // The code is saved before the clean-up calls, which may overwrite it. Each failure below
    // undoes the earlier steps in reverse order.
    DWORD code = GetLastError();
    t->CloseAdapter(adapter);
    return winError("start session", code);
  }
  // Manual reset and not yet set: once Close signals it, it stays set and wakes every waiting
  // reader, not just one.
  HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (quit == nullptr) {
    DWORD code = GetLastError();
    t->EndSession(session);
    t->CloseAdapter(adapter);
    return winError("create event", code);
  }
  return std::shared_ptr<Device>(std::make_shared<WintunDevice>(t, adapter, session, quit));
}

}  // namespace vpn::detail
