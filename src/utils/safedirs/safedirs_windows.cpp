#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>

#include "utils/execs/win_text.h"
#include "utils/safedirs/safedirs.h"

namespace safedirs {
namespace {

using errors::Error;

constexpr ACCESS_MASK kAnyWrite = WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_ALL | GENERIC_WRITE;

// What the trustee may do to the object at path, by its DACL (group
// memberships of the SID included).
errors::Result<ACCESS_MASK> rightsOf(const std::filesystem::path& path, PSID sid) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                   nullptr, &sd);
  if (rc != ERROR_SUCCESS) return Error::New("read the ACL of " + execs::Narrow(path.native()) + ": " + execs::WindowsErrorText(rc));
  // No DACL at all grants everyone everything.
  ACCESS_MASK mask = GENERIC_ALL;
  if (dacl) {
    TRUSTEE_W trustee{};
    BuildTrusteeWithSidW(&trustee, sid);
    rc = GetEffectiveRightsFromAclW(dacl, &trustee, &mask);
  }
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) return Error::New("read the rights on " + execs::Narrow(path.native()) + ": " + execs::WindowsErrorText(rc));
  return mask;
}

}  // namespace

Folder::~Folder() = default;

errors::Result<std::shared_ptr<Folder>> Folder::Open(const std::string& path, const std::string&) {
  std::filesystem::path p(execs::Widen(path));
  if (!p.is_absolute()) return Error::New("folder " + path + " is not an absolute path");
  return std::shared_ptr<Folder>(new Folder(path, -1));
}

errors::Error CheckProgram(const std::string& exe, const std::string& account) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(execs::Widen(account).c_str(), &sid))
    return Error::New("not a SID: \"" + account + "\"");
  std::filesystem::path p(execs::Widen(exe));
  Error err;
  if (!p.is_absolute()) err = Error::New("program " + exe + " is not an absolute path");
  // The file; its folder, where a planted DLL would be loaded beside it;
  // then every folder above, whose entries the user must not rename.
  ACCESS_MASK forbidden = kAnyWrite | FILE_WRITE_DATA | FILE_APPEND_DATA;
  for (int depth = 0; !err; ++depth) {
    auto rights = rightsOf(p, sid);
    if (!rights.ok()) {
      err = rights.error();
    } else if ((*rights & forbidden) != 0) {
      err = Error::New((depth == 0 ? "program " : "program folder ") + execs::Narrow(p.native()) + " is writable by " + account);
    }
    auto parent = p.parent_path();
    if (parent == p) break;
    forbidden = depth == 0 ? kAnyWrite | FILE_ADD_FILE | FILE_DELETE_CHILD : kAnyWrite | FILE_DELETE_CHILD;
    p = parent;
  }
  LocalFree(sid);
  return err;
}

}  // namespace safedirs
