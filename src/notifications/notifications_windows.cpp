// Toasts through the Windows Runtime notification API, reached with plain
// COM calls. The few interfaces used are declared here by their published
// identifiers and method order.
#include <inspectable.h>
#include <roapi.h>
#include <windows.h>
#include <winstring.h>

#include <mutex>

#include "embedded/app_icon.h"
#include "notifications/app_id.h"
#include "notifications/notifications.h"
#include "utils/execs/win_text.h"

namespace notifications {
namespace {

// {6cd0e74e-ee65-4489-9ebf-ca43e87ba637} Windows.Data.Xml.Dom.IXmlDocumentIO
const GUID kIidXmlDocumentIO = {0x6cd0e74e, 0xee65, 0x4489, {0x9e, 0xbf, 0xca, 0x43, 0xe8, 0x7b, 0xa6, 0x37}};
// {f7f3a506-1e87-42d6-bcfb-b8c809fa5494} Windows.Data.Xml.Dom.IXmlDocument
const GUID kIidXmlDocument = {0xf7f3a506, 0x1e87, 0x42d6, {0xbc, 0xfb, 0xb8, 0xc8, 0x09, 0xfa, 0x54, 0x94}};
// {50ac103f-d235-4598-bbef-98fe4d1a3ad4} IToastNotificationManagerStatics
const GUID kIidToastManagerStatics = {
    0x50ac103f, 0xd235, 0x4598, {0xbb, 0xef, 0x98, 0xfe, 0x4d, 0x1a, 0x3a, 0xd4}};
// {04124b20-82c6-4229-b109-fd9ed4662b53} IToastNotificationFactory
const GUID kIidToastFactory = {0x04124b20, 0x82c6, 0x4229, {0xb1, 0x09, 0xfd, 0x9e, 0xd4, 0x66, 0x2b, 0x53}};

// Calls go through the vtable by position, so the order of methods is binding: LoadXml must be the
// first slot after the six that IInspectable brings, three of them from IUnknown.
struct IXmlDocumentIO : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) = 0;
  virtual HRESULT STDMETHODCALLTYPE LoadXmlWithSettings(HSTRING xml, IInspectable* settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveToFileAsync(IInspectable* file, IInspectable** operation) = 0;
};

struct IToastNotifier : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Show(IInspectable* toast) = 0;
  virtual HRESULT STDMETHODCALLTYPE Hide(IInspectable* toast) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Setting(int* setting) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddToSchedule(IInspectable* scheduled) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveFromSchedule(IInspectable* scheduled) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetScheduledToastNotifications(IInspectable** list) = 0;
};

// CreateToastNotifierWithId is the second slot, so CreateToastNotifier has to stay declared ahead
// of it although nothing here calls it; without it the call would land in the wrong function.
struct IToastNotificationManagerStatics : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifier(IToastNotifier** notifier) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING appId, IToastNotifier** notifier) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTemplateContent(int type, IInspectable** content) = 0;
};

struct IToastNotificationFactory : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotification(IInspectable* content, IInspectable** toast) = 0;
};

// Owns one COM reference and releases it at the end of the scope, which covers the early returns
// in Notify. It must not be copied, as both copies would release the same reference.
template <class T>
struct Ref {
  T* p = nullptr;
  ~Ref() {
    if (p) p->Release();
  }
  // Gives a call the address to fill in. A pointer already held is not released first, so use it
  // once, on an empty Ref.
  T** put() { return &p; }
  void** putVoid() { return reinterpret_cast<void**>(&p); }
};

// Owns a WinRT string for one scope. A null handle stands for the empty string, so then there is
// nothing to delete.
struct HString {
  HSTRING h = nullptr;
  explicit HString(const std::wstring& s) {
    WindowsCreateString(s.c_str(), static_cast<UINT32>(s.size()), &h);
  }
  ~HString() {
    if (h) WindowsDeleteString(h);
  }
};

errors::Error failed(const char* step, HRESULT hr) {
  return errors::Error::New(std::string(step) + ": " + execs::WindowsErrorText(static_cast<uint32_t>(hr)));
}

}  // namespace

errors::Error Notify(const Notification& n) {
  // Once per process, before the first toast; a failure is retried next time.
  static std::mutex registerMu;
  static bool registered = false;
  {
    // The lock is held through the registration: a second thread arriving meanwhile waits, then
    // finds it done or, after a failure, tries again itself.
    std::lock_guard lock(registerMu);
    if (!registered) {
      if (auto err = RegisterAppId(DefaultIconDir(), embedded::AppIconIco())) return err;
      registered = true;
    }
  }
  HRESULT hr = RoInitialize(RO_INIT_MULTITHREADED);
  // S_FALSE, given when the thread is already initialized in this mode, also counts as success and
  // needs its own RoUninitialize. RPC_E_CHANGED_MODE means the thread already has another
  // apartment type: the work goes on in that one, and it must not be uninitialized here.
  bool uninit = SUCCEEDED(hr);
  if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) return failed("RoInitialize", hr);

  // Runs as a lambda so that every Ref and HString inside is gone, whichever return is taken,
  // before RoUninitialize below; a Release after that could call into unloaded code.
  errors::Error err = [&]() -> errors::Error {
    HString xmlClass(L"Windows.Data.Xml.Dom.XmlDocument");
    Ref<IInspectable> doc;
    if (HRESULT r = RoActivateInstance(xmlClass.h, doc.put()); FAILED(r)) return failed("XmlDocument", r);
    Ref<IXmlDocumentIO> io;
    if (HRESULT r = doc.p->QueryInterface(kIidXmlDocumentIO, io.putVoid()); FAILED(r))
      return failed("IXmlDocumentIO", r);
    HString xml(execs::Widen(ToastXml(n)));
    if (HRESULT r = io.p->LoadXml(xml.h); FAILED(r)) return failed("LoadXml", r);
    Ref<IInspectable> content;
    // The same document through the interface the toast factory expects. That parameter is
    // declared as a plain IInspectable, so the compiler would not notice if doc or io were passed
    // instead.
    if (HRESULT r = doc.p->QueryInterface(kIidXmlDocument, content.putVoid()); FAILED(r))
      return failed("IXmlDocument", r);

    HString managerClass(L"Windows.UI.Notifications.ToastNotificationManager");
    Ref<IToastNotificationManagerStatics> manager;
    if (HRESULT r = RoGetActivationFactory(managerClass.h, kIidToastManagerStatics, manager.putVoid());
        FAILED(r)) {
      return failed("ToastNotificationManager", r);
    }
    HString appId(execs::Widen(kAppId));
    Ref<IToastNotifier> notifier;
    if (HRESULT r = manager.p->CreateToastNotifierWithId(appId.h, notifier.put()); FAILED(r)) {
      return failed("CreateToastNotifier", r);
    }

    HString toastClass(L"Windows.UI.Notifications.ToastNotification");
    Ref<IToastNotificationFactory> factory;
    if (HRESULT r = RoGetActivationFactory(toastClass.h, kIidToastFactory, factory.putVoid()); FAILED(r)) {
      return failed("ToastNotification", r);
    }
    Ref<IInspectable> toast;
    if (HRESULT r = factory.p->CreateToastNotification(content.p, toast.put()); FAILED(r)) {
      return failed("CreateToastNotification", r);
    }
    if (HRESULT r = notifier.p->Show(toast.p); FAILED(r)) return failed("Show", r);
    return {};
  }();

  if (uninit) RoUninitialize();
  return err;
}

}  // namespace notifications
