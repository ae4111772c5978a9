#include <mutex>
#include <thread>

#include "browsers/browsers.h"
#include "utils/execs/execs.h"

namespace browsers {
namespace {

std::mutex& openerMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::string& opener() {
  static auto* p = new std::string("xdg-open");
  return *p;
}

}  // namespace

void testing::SetOpener(std::string program) {
  std::lock_guard lock(openerMu());
  opener() = std::move(program);
}

void OpenURL(std::string url) {
  if (!detail::AllowOpen(url)) return;
  std::string prog;
  {
    std::lock_guard lock(openerMu());
    prog = opener();
  }
  // The handler's output is captured and dropped with the outcome: in plugin
  // mode standard output carries the host protocol.
  std::thread([prog = std::move(prog), url = std::move(url)] {
    (void)execs::RunCommands({{prog, url}}, true);
  }).detach();
}

}  // namespace browsers
